// dovetun-tunnels run --metrics: a scrape over loopback gives the exact figures of a run that
// served a visitor through the test relay server; a bad request gets its error; bad addresses
// are refused before anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// Runs the program with a metrics address and talks to it over plain TCP, comparing the replies as
// text. One test carries 24 bytes through a tunnel and back, scrapes until the closed visitor
// shows in the figures, then checks error replies and shutdown on the same port. The other passes
// addresses that must be refused and checks that nothing registered with the relay server. Each
// test first adds its configuration, in a temporary home of its own.
class TunnelsMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-metrics-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path home;
};

// Sends request to port and returns what comes back until the server closes.
std::string exchange(unsigned short port, const std::string& request) {
  std::optional<TestConn> conn = TestConn::Connect("127.0.0.1", port);
  // Failures come back as text too, so a caller's comparison fails and can print the reason, and a
  // polling caller just tries again.
  if (!conn || !conn->Write(request)) return "no connection";
  return conn->ReadUntilClosed().value_or("not closed");
}

TEST_F(TunnelsMetricsTest, AScrapeShowsTheExactFiguresOfAServedVisitor) {
  RelayServer server;
  EchoServer echo;
  // The quotes in the name are there to test how label values are escaped.
  TunnelsProgram::Ended added =
      RunToEnd(home, {"add", "--name", "web \"one\"", "--server-addr", server.ControlAddress(),
                      "--tunnel-addr", std::to_string(server.TunnelPort()), "--local-addr",
                      "127.0.0.1:" + std::to_string(echo.TcpPort()), "--subdomain", "web",
                      "--proto", "tcp"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = added.out.substr(0, 16);

  // Port 0 lets the system choose a free port; the real number is read from the line the program
  // prints.
  TunnelsProgram program(home, {"run", "--metrics", "127.0.0.1:0", id});
  const std::regex served(R"(serving the metrics at http://127\.0\.0\.1:(\d+)/metrics)");
  std::smatch match;
  std::string err;
  ASSERT_TRUE(WaitFor([&] {
    err = program.Err();
    // match points into err, so err lives outside the lambda and must not change until the port
    // has been read from match.
    return std::regex_search(err, match, served) &&
           err.find("registered as web") != std::string::npos;
  })) << program.Err();
  const auto port = static_cast<unsigned short>(std::stoi(match[1].str()));

  {
    // The visitor's connection ends with this block; the wait for 0 current visitors below depends
    // on it.
    std::optional<TestConn> visitor = TestConn::Connect("127.0.0.1", server.PublicTcpPort());
    ASSERT_TRUE(visitor.has_value());
    ASSERT_TRUE(visitor->Write("hello through the tunnel"));  // 24 bytes, echoed
    EXPECT_EQ(visitor->ReadExactly(24), "hello through the tunnel");
  }
  const std::string labels = "{id=\"" + id + "\",name=\"web \\\"one\\\"\"}";
  std::string scraped;
  // The figures are the run board's samples, taken every 2 s.
  ASSERT_TRUE(WaitFor(
      [&] {
        scraped = exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // 0 current visitors is also true before the visitor has been sampled, so the total of 1
        // is asked for as well. The line break at the end keeps 1 from matching 10.
        return scraped.find("dovetun_tunnel_visitors_total" + labels + " 1\n") !=
                   std::string::npos &&
               scraped.find("dovetun_tunnel_visitors" + labels + " 0\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << scraped;
  EXPECT_TRUE(scraped.starts_with("HTTP/1.1 200 OK\r\n")) << scraped;
  for (const std::string& sample : {"dovetun_tunnel_up" + labels + " 1\n",
                                    "dovetun_tunnel_bytes_to_local_total" + labels + " 24\n",
                                    "dovetun_tunnel_bytes_from_local_total" + labels + " 24\n",
                                    "dovetun_tunnel_reconnects_total" + labels + " 0\n"}) {
    EXPECT_NE(scraped.find(sample), std::string::npos) << sample << scraped;
  }
  // Braces and backslashes have a meaning of their own in a pattern, so each of them, and each
  // quote, gets a backslash in front: {id=" turns into \{id=\".
  const std::regex since("dovetun_tunnel_registered_since_seconds" +
                         std::regex_replace(labels, std::regex(R"([{}\\"])"), R"(\$&)") +
                         R"( (\d+)\n)");
  std::smatch sinceMatch;
  ASSERT_TRUE(std::regex_search(scraped, sinceMatch, since)) << scraped;
  // The clock is read after the scrape, so the registration should not be later than now; in whole
  // seconds the two may be equal.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::stoll(sinceMatch[1].str()), now);
  EXPECT_GT(std::stoll(sinceMatch[1].str()), now - 60);

  EXPECT_TRUE(exchange(port, "GET /other HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(exchange(port, "not http at all\r\n\r\n").starts_with("HTTP/1.1 400 "));

  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_FALSE(TestConn::Connect("127.0.0.1", port).has_value()) << "still listening";
}

TEST_F(TunnelsMetricsTest, ABadMetricsAddressIsRefusedBeforeAnyRun) {
  RelayServer server;
  TunnelsProgram::Ended added =
      RunToEnd(home, {"add", "--name", "web", "--server-addr", server.ControlAddress(),
                      "--tunnel-addr", std::to_string(server.TunnelPort()), "--local-addr",
                      "127.0.0.1:1", "--subdomain", "web", "--proto", "tcp"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // In turn: a host name where an IP address is needed, a port above 65535 in the form with an
  // equals sign, a port that is not a number, and the option as the last word with no value.
  for (const Case& c : std::vector<Case>{
           {{"run", "--metrics", "localhost:9100", "web"},
            "run: --metrics \"localhost:9100\": the host is not an IP address"},
           {{"run", "--metrics=127.0.0.1:99999", "web"}, "run: --metrics \"127.0.0.1:99999\": "},
           {{"run", "--metrics", "127.0.0.1:port", "web"},
            "run: --metrics \"127.0.0.1:port\": the port is not a number from 0 to 65535"},
           {{"run", "web", "--metrics"}, "run: option --metrics needs a value"},
       }) {
    TunnelsProgram::Ended ended = RunToEnd(home, c.arguments);
    EXPECT_EQ(ended.status, 2) << c.arguments[2];
    EXPECT_NE(ended.err.find("dovetun-tunnels: " + c.error), std::string::npos) << ended.err;
  }
  // The relay server does listen at the configured address, so a run that had started would show
  // up here as a registration.
  EXPECT_FALSE(server.WaitRegistration(std::chrono::milliseconds(200)).has_value());
}

}  // namespace
}  // namespace dovetun::testing
