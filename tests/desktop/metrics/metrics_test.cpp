// The runs' figures as a scraper reads them: the text format with escaped labels, the --metrics
// address, and the server's answers over loopback, a bad, a large and an idle request among them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/metrics/metrics_address.h"
#include "desktop/metrics/metrics_server.h"
#include "desktop/metrics/metrics_text.h"
#include "test_relay_server/test_net.h"

namespace dovetun::testing {
namespace {

using namespace std::chrono_literals;

// Compares the whole text, so a change to any name, help line, order or line end shows up here.
// The samples of one metric stand together under its HELP and TYPE lines, as the text format
// requires, with the runs in the order they were passed.
TEST(MetricsTextTest, EachMetricHasItsHelpTypeAndOneSamplePerRun) {
  MetricsRun up{.id = "a1",
                .name = "web",
                .up = true,
                .since = std::chrono::system_clock::time_point(1767225600s),
                .visitors = {.visitorsNow = 2,
                             .visitorsTotal = 7,
                             .bytesToLocal = 300,
                             .bytesFromLocal = 4000},
                .reconnects = 3};
  // This run has a registration time of 5 seconds but is not up, so the expected sample is 0 and
  // not 5: the time counts only while the run is registered.
  MetricsRun down{.id = "b2",
                  .name = "ssh",
                  .up = false,
                  .since = std::chrono::system_clock::time_point(5s),
                  .visitors = {},
                  .reconnects = 0};
  const std::string expected =
      "# HELP dovetun_tunnel_up Whether the run is registered with the server (1) or not (0).\n"
      "# TYPE dovetun_tunnel_up gauge\n"
      "dovetun_tunnel_up{id=\"a1\",name=\"web\"} 1\n"
      "dovetun_tunnel_up{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_registered_since_seconds When the run registered, in seconds since "
      "the Unix epoch; 0 while it is not registered.\n"
      "# TYPE dovetun_tunnel_registered_since_seconds gauge\n"
      "dovetun_tunnel_registered_since_seconds{id=\"a1\",name=\"web\"} 1767225600\n"
      "dovetun_tunnel_registered_since_seconds{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_visitors Visitors being served now.\n"
      "# TYPE dovetun_tunnel_visitors gauge\n"
      "dovetun_tunnel_visitors{id=\"a1\",name=\"web\"} 2\n"
      "dovetun_tunnel_visitors{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_visitors_total Visitors served since the run started.\n"
      "# TYPE dovetun_tunnel_visitors_total counter\n"
      "dovetun_tunnel_visitors_total{id=\"a1\",name=\"web\"} 7\n"
      "dovetun_tunnel_visitors_total{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_bytes_to_local_total Bytes relayed from visitors to the local "
      "service.\n"
      "# TYPE dovetun_tunnel_bytes_to_local_total counter\n"
      "dovetun_tunnel_bytes_to_local_total{id=\"a1\",name=\"web\"} 300\n"
      "dovetun_tunnel_bytes_to_local_total{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_bytes_from_local_total Bytes relayed from the local service to "
      "visitors.\n"
      "# TYPE dovetun_tunnel_bytes_from_local_total counter\n"
      "dovetun_tunnel_bytes_from_local_total{id=\"a1\",name=\"web\"} 4000\n"
      "dovetun_tunnel_bytes_from_local_total{id=\"b2\",name=\"ssh\"} 0\n"
      "# HELP dovetun_tunnel_reconnects_total Times the run reached the server again after it "
      "had dropped.\n"
      "# TYPE dovetun_tunnel_reconnects_total counter\n"
      "dovetun_tunnel_reconnects_total{id=\"a1\",name=\"web\"} 3\n"
      "dovetun_tunnel_reconnects_total{id=\"b2\",name=\"ssh\"} 0\n";
  EXPECT_EQ(MetricsText({up, down}), expected);
}

TEST(MetricsTextTest, LabelValuesAreEscaped) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Backslash, double quote and newline are the characters the format escapes inside a label
  // value. Seen without the C++ escapes, C:\dir becomes C:\\dir, and a newline becomes a backslash
  // and an n, which keeps the sample on one line. UTF-8 text passes through unchanged.
  for (const Case& c : std::vector<Case>{{"plain name", "plain name"},
                                         {"say \"hi\"", "say \\\"hi\\\""},
                                         {"C:\\dir", "C:\\\\dir"},
                                         {"two\nlines", "two\\nlines"},
                                         {"中文 ünï", "中文 ünï"},
                                         {"", ""}}) {
    EXPECT_EQ(EscapedLabelValue(c.text), c.escaped) << c.text;
  }
}

TEST(MetricsAddressTest, ParsesHostAndPortOrRefusesWithWhy) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    int port;
    std::string error;
  };
  // A port alone, with or without its colon, means loopback, so listening on other interfaces has
  // to be asked for by address. Port 0 is accepted. An IPv6 host needs brackets: "::1:9100" is
  // itself a valid IPv6 address, so its last group cannot be told from a port. Host names are
  // refused, localhost included.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9100", "127.0.0.1", 9100, ""},
           {"9100", "127.0.0.1", 9100, ""},
           {":9100", "127.0.0.1", 9100, ""},
           {"[::1]:9100", "::1", 9100, ""},
           {"0.0.0.0:0", "0.0.0.0", 0, ""},
           {"localhost:9100", "", 0, "\"localhost:9100\": the host is not an IP address"},
           {"127.0.0.1:65536", "", 0, "\"127.0.0.1:65536\": "},
           {"127.0.0.1:http", "", 0,
            "\"127.0.0.1:http\": the port is not a number from 0 to 65535"},
           {"", "", 0, "\"\": the port is not a number from 0 to 65535"},
           {"::1:9100", "", 0, "\"::1:9100\": "},
           {"127.0.0.1:-1", "", 0, "\"127.0.0.1:-1\": the port is not a number from 0 to 65535"},
       }) {
    Result<MetricsAddress> parsed = ParseMetricsAddress(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_TRUE(parsed.error().Text().starts_with(c.error)) << parsed.error().Text();
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
      EXPECT_EQ(*parsed,
                (MetricsAddress{.host = c.host, .port = static_cast<std::uint16_t>(c.port)}));
    }
  }
}

TEST(MetricsAnswerTest, AGetOfMetricsIsAnsweredAndOtherRequestsGetTheirError) {
  // Gives the same single run on each call, so the body can be rebuilt further down and compared
  // with the one in the answer.
  MetricsSource source = [] {
    return std::vector<MetricsRun>{MetricsRun{
        .id = "a1", .name = "web", .up = false, .since = {}, .visitors = {}, .reconnects = 0}};
  };
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // The requests are heads without the closing empty line. A query after the path is ignored, but
  // the path must match whole, so "/metricsx" is not found. A request line needs exactly three
  // parts with single spaces and an HTTP/1.x version; a missing version, a doubled space or bytes
  // that are no request give 400.
  for (const Case& c : std::vector<Case>{
           {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 OK\r\n"},
           {"GET /metrics?name[]=up HTTP/1.0\r\n", "HTTP/1.1 200 OK\r\n"},
           {"POST /metrics HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
           {"GET / HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n"},
           {"GET /metricsx HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n"},
           {"GET /metrics\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"GET /metrics HTTP/2.0\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"GET  /metrics HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"\x16\x03\x01\x02\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           {"\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    std::string answer = MetricsAnswer(c.request, source);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.request << " -> " << answer;
    // The leading line break makes sure this is a header line of its own and not the tail of
    // another one. Errors carry it as well as good answers.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  std::string answer = MetricsAnswer("GET /metrics HTTP/1.1\r\n", source);
  std::string body = MetricsText(source());
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body));
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The length counts bytes, as size() does, and not characters.
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  // HTTP requires a 405 answer to list the methods that are allowed.
  EXPECT_NE(MetricsAnswer("PUT /metrics HTTP/1.1\r\n", source).find("\r\nAllow: GET\r\n"),
            std::string::npos);
}

// Starts a fresh server on loopback for each test and talks to it over real connections. The
// server goes away with the fixture, after the test's own variables are gone.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // short time keeps the tests that wait for a 408 answer quick.
    Result<std::unique_ptr<MetricsServer>> started =
        MetricsServer::Start({.host = "127.0.0.1", .port = 0}, 300ms);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server
    // without checking it.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server = std::move(*started);
    port = static_cast<unsigned short>(
        std::stoi(server->Address().substr(server->Address().rfind(':') + 1)));
  }

  // Sends bytes and returns what comes back until the server closes.
  std::string exchange(const std::string& bytes) {
    std::optional<TestConn> conn = TestConn::Connect("127.0.0.1", port);
    // Failures come back as plain words, which match no expected answer and show up in the message
    // of the tests that print it.
    if (!conn) return "no connection";
    // With empty bytes the connection is opened and left silent, which is how the idle case is
    // made.
    if (!bytes.empty() && !conn->Write(bytes)) return "not written";
    // The client does not close first, so a server that answers but keeps the connection open
    // gives "not closed" and fails the test.
    return conn->ReadUntilClosed().value_or("not closed");
  }

  std::unique_ptr<MetricsServer> server;
  unsigned short port = 0;
};

TEST_F(MetricsServerTest, AScrapeGetsTheSourcesFiguresAndNoneWithoutOne) {
  // No source is set yet. That is not an error: the scrape succeeds with the text for an empty
  // list of runs.
  std::string empty = exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n")) << empty;
  EXPECT_TRUE(empty.ends_with("\r\n\r\n" + MetricsText({}))) << empty;

  std::vector<MetricsRun> runs{MetricsRun{
      .id = "a1", .name = "web", .up = true, .since = {}, .visitors = {}, .reconnects = 1}};
  // The lambda holds its own copy of runs. The server outlives this local variable, so a reference
  // could be left dangling. The source takes effect on the running server, from the next request
  // on.
  server->SetSource([runs] { return runs; });
  std::string full = exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(full.ends_with("\r\n\r\n" + MetricsText(runs))) << full;
  EXPECT_TRUE(server->Address().starts_with("127.0.0.1:"));
}

TEST_F(MetricsServerTest, BadLargeAndIdleRequestsGetASmallErrorAndAreClosed) {
  EXPECT_TRUE(exchange("DELETE /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(exchange("hello\r\n\r\n").starts_with("HTTP/1.1 400 "));
  // Well formed apart from its size: the filler alone is as long as the limit, so the rest of the
  // head takes it over.
  std::string large =
      "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(MetricsServer::kRequestLimit, 'x') +
      "\r\n\r\n";
  EXPECT_TRUE(exchange(large).starts_with("HTTP/1.1 431 "));
  // Never ending its head, with no empty line: closed once the limit is passed.
  EXPECT_TRUE(
      exchange(std::string(MetricsServer::kRequestLimit + 10, 'x')).starts_with("HTTP/1.1 431 "));
  // The head is never finished, since the empty line is missing, so the server gives up waiting
  // and answers 408. The next request sends nothing at all and gets the same answer.
  EXPECT_TRUE(exchange("GET /metrics HTTP/1.1\r\n").starts_with("HTTP/1.1 408 "));
  EXPECT_TRUE(exchange("").starts_with("HTTP/1.1 408 "));
}

TEST(MetricsServerStartTest, AnAddressInUseIsReported) {
  Result<std::unique_ptr<MetricsServer>> first = MetricsServer::Start({.host = "127.0.0.1"});
  ASSERT_TRUE(first.has_value());
  const std::string address = (*first)->Address();
  // Takes the port the first server really listens on, so that the second one asks for exactly
  // that address.
  unsigned short port =
      static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  // first must still be alive here, since its open listener is what makes this start fail.
  Result<std::unique_ptr<MetricsServer>> second =
      MetricsServer::Start({.host = "127.0.0.1", .port = port});
  ASSERT_FALSE(second.has_value());
  // The error has to name the full address, port included. The reason after it is left open.
  EXPECT_TRUE(second.error().Text().starts_with("metrics on " + address + ": "))
      << second.error().Text();
}

}  // namespace
}  // namespace dovetun::testing
