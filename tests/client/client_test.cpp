#include "client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/framing.h"
#include "common/log.h"
#include "common/os_error.h"
#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"

namespace dovetun::testing {
namespace {

// Collects log lines without their date and time.
class LogCapture {
 public:
  // Lines may arrive from the client's threads while the test thread reads them, so the vector is
  // touched only under mu. A capture has to exist before the client starts, or early lines are
  // missed.
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. The min
      // keeps a shorter line from being cut past its end, which would be undefined behaviour.
      line.remove_prefix(std::min<std::size_t>(line.size(), 20));  // "YYYY/MM/DD hh:mm:ss "
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(mu);
      // The view is copied into a string because the stored line is read long after this call.
      lines.emplace_back(line);
      changed.notify_all();
    });
  }
  // The installed sink holds a pointer to this object, so it is replaced before the members go
  // away.
  ~LogCapture() { SetLogSink({}); }

  // Looks through all lines collected so far, so a line logged before the call counts too. The
  // whole line must match, and a text that is logged repeatedly is satisfied by its first
  // occurrence.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu);
    return changed.wait_for(
        lock, timeout, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Does not wait, so it suits lines that must already have been written, such as those before
  // Start returned.
  bool Contains(const std::string& line) {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

// The tunnel address is a bare port number without a host. A client that reaches the relay's
// tunnel port must have taken the host from serverAddr.
ClientFields fieldsFor(const RelayServer& relay, const std::string& proto,
                       const std::string& localAddr) {
  return {.serverAddr = relay.ControlAddress(),
          .tunnelAddr = std::to_string(relay.TunnelPort()),
          .localAddr = localAddr,
          .subdomain = "demo",
          .proto = proto,
          .proxyPort = "",
          .auth = ""};
}

// One client running Start on a thread of its own, cancelled and awaited at the end.
class RunningClient {
 public:
  explicit RunningClient(ClientFields fields)
      : client(std::move(fields)), context(Context::WithCancel(Context::Background())) {
    // Assigned in the body, after client and context are built, because the new thread uses both
    // at once.
    result = std::async(std::launch::async, [this] { return client.Start(context); });
  }
  ~RunningClient() {
    // Start may run until it is cancelled, so waiting first could block the test forever.
    context->Cancel();
    // The future is no longer valid once Wait has taken its result, and waiting on it then would
    // be undefined.
    if (result.valid()) result.wait();
  }

  // Waits for Start to return; an error "test: ..." when it does not within timeout.
  Result<> Wait(std::chrono::milliseconds timeout = kWait) {
    // On a time-out the future keeps its result, so the destructor can still cancel and await the
    // run. After a successful wait, get empties the future; Wait must not be called again.
    if (result.wait_for(timeout) != std::future_status::ready) return Fail("test: still running");
    return result.get();
  }

  Client client;
  ContextPtr context;
  std::future<Result<>> result;
};

// A run of proto against a relay server of its own, serving an echo service (its UDP port in
// "udp", else its TCP port), with the log captured from before the start.
struct EchoRun {
  // The initializer of run reads echo and relay, so they have to be declared before it.
  // Destruction goes the other way: the client is cancelled and awaited while the relay, the echo
  // service and the log capture still exist. Tests that unpack the struct with a structured
  // binding depend on the member order as well.
  explicit EchoRun(const std::string& proto)
      : run(fieldsFor(
            relay, proto,
            "127.0.0.1:" + std::to_string(proto == "udp" ? echo.UdpPort() : echo.TcpPort()))) {}

  LogCapture log;
  EchoServer echo;
  RelayServer relay;
  RunningClient run;
};

// Visits the relay's public TCP port and checks an echo through the tunnel.
std::optional<TestConn> visitAndEcho(const RelayServer& relay, const std::string& text) {
  auto visitor = TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  // A time-out makes ReadExactly return none, which also compares unequal to text. On success the
  // visitor is returned open, so its tunnel stays in use until the caller closes or drops it.
  if (!visitor || !visitor->Write(text) || visitor->ReadExactly(text.size()) != text) return {};
  return visitor;
}

// The local address is never contacted here, since no visitor arrives; registration alone is
// tested.
TEST(ClientTest, ReplyTypeDecidesTheRegistration) {
  struct Case {
    std::uint8_t replyType;
    std::string auth;
    std::string proxyPort;
    std::string expectedText;
  };
  // The expected text is auth, subdomain, proto and proxy port joined by "|", with empty fields
  // kept. Nothing is escaped: the auth "a|b" gives "a|b|demo|tcp|1". Types 0, 1, 2 and 4 accept,
  // and just type 3 refuses.
  const Case cases[] = {
      {2, "", "", "|demo|tcp|"},
      {1, "key", "", "key|demo|tcp|"},
      {4, "", "9000", "|demo|tcp|9000"},
      {0, "a|b", "1", "a|b|demo|tcp|1"},
      {3, "key", "9000", "key|demo|tcp|9000"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(int(testCase.replyType));
    LogCapture log;
    // The payload is the same in all rows, so a differing outcome can come only from the reply
    // type.
    RelayServer relay({.replyType = testCase.replyType, .replyPayload = "whatever it says"});
    auto fields = fieldsFor(relay, "tcp", "127.0.0.1:1");
    fields.auth = testCase.auth;
    fields.proxyPort = testCase.proxyPort;
    RunningClient run(fields);
    EXPECT_EQ(relay.WaitRegistration(kWait), testCase.expectedText);
    if (testCase.replyType == MsgRejected) {
      auto result = run.Wait();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), "server rejected registration");
      // A refusal is reported through the returned error and leaves no line in the log.
      EXPECT_TRUE(log.Lines().empty());
      EXPECT_FALSE(run.client.IsRunning());
      EXPECT_TRUE(relay.WaitControlEnded(kWait));
    } else {
      EXPECT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
      EXPECT_TRUE(run.client.IsRunning());
    }
  }
}

TEST(ClientTest, ServerEndingTheControlConnectionEndsTheRun) {
  struct Case {
    std::string name;
    std::function<void(RelayServer&)> end;
    std::string expected;
  };
  // The three endings differ in where the stream breaks: between frames, at a length over the
  // limit, and inside a frame. Four 0xff bytes read as the length 4294967295, which exceeds
  // 10485760.
  const Case cases[] = {
      {"close", [](RelayServer& relay) { relay.CloseControl(); }, "EOF"},
      {"too large",
       [](RelayServer& relay) { relay.SendRaw(std::string("\xff\xff\xff\xff\x04", 5)); },
       "message too large: 4294967295 > 10485760"},
      {"cut frame",
       [](RelayServer& relay) {
         // The length announces 9 bytes, but the text stops after "abc". The explicit size 8 is
         // needed because the bytes contain zeros, and the literal is split because a, b and c are
         // hex digits that would otherwise extend the \x04 escape.
         relay.SendRaw(
             std::string("\x00\x00\x00\x09\x04"
                         "abc",
                         8));
         // Closing in the middle of a frame must give "unexpected EOF", while closing between
         // frames gives plain "EOF".
         relay.CloseControl();
       },
       "unexpected EOF"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    LogCapture log;
    RelayServer relay;
    RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:1"));
    // Without this wait the connection could end during registration, which is a different failure
    // from one in the read loop.
    ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
    testCase.end(relay);
    auto result = run.Wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), testCase.expected);
    // No waiting is needed, as Start has returned and the line must have been logged by then.
    EXPECT_TRUE(log.Contains("read message error: " + testCase.expected));
    EXPECT_FALSE(run.client.IsRunning());
    EXPECT_TRUE(relay.WaitControlEnded(kWait));
  }
}

TEST(ClientTest, OtherMessagesAreLoggedAndIgnored) {
  EchoRun served("tcp");
  auto& [log, echo, relay, run] = served;
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  // The type that refuses a registration has no such effect afterwards; it is logged like any
  // other unexpected message.
  relay.SendFrame(MsgRejected, "no");
  relay.SendFrame(MsgRegister, "again");
  EXPECT_TRUE(log.WaitFor("received message type=3, payload=no"));
  EXPECT_TRUE(log.WaitFor("received message type=1, payload=again"));
  EXPECT_TRUE(visitAndEcho(relay, "still serving"));
  EXPECT_TRUE(run.client.IsRunning());
  // The one tunnel belongs to the visitor, so neither ignored message opened another.
  EXPECT_EQ(relay.TunnelCount(), 1);
}

TEST(ClientTest, ServesARequestEndToEndWithEveryLogLine) {
  LogCapture log;
  EchoServer echo;
  RelayServer relay;
  std::string localAddr = "127.0.0.1:" + std::to_string(echo.TcpPort());
  RunningClient run(fieldsFor(relay, "http", localAddr));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=http), waiting for connections..."));
  auto visitor = visitAndEcho(relay, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(visitor);
  // The visitor's leaving is what ends the relay. The last log line is awaited next, so that the
  // full list below is compared when complete.
  visitor->Close();
  ASSERT_TRUE(log.WaitFor("data relay finished"));
  // A new relay numbers its visitors from 1, and "http" ids carry no prefix.
  EXPECT_TRUE(relay.WaitTunnelEnded("1", kWait));
  // Comparing the whole vector also catches extra, missing or reordered lines. The id is handed
  // over before the local service is dialed.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "registered as demo (proto=http), waiting for connections...",
                             "received message type=4, payload=1",
                             "received new conn request, connID=1, connecting to tunnel",
                             "tunnel connected, sending connID to server",
                             "connID sent, handling http connection",
                             "dialing local service at " + localAddr,
                             "local service connected, starting data relay",
                             "data relay finished",
                         }));
}

// Each row: the registered mode, how the request arrives, and how it must be served.
TEST(ClientTest, ServingModeFollowsProtoAndTheIdPrefix) {
  // With Frame the test announces an id that has no visitor behind it, so only the handover and
  // the log can be checked.
  enum class Arrival { TcpVisitor, UdpVisitor, Frame };
  struct Case {
    std::string proto;
    Arrival arrival;
    std::string frameId;  // for Arrival::Frame
    std::string expectedId;
    std::string expectedMode;
  };
  // A prefix selects the mode only under "tcp+udp": "udp:1" is served as udp there, yet "udp:5"
  // under "tcp" stays tcp and "tcp:5" under "udp" stays udp. An id without a prefix under
  // "tcp+udp" keeps the registered name as its mode and dials the TCP service.
  const Case cases[] = {
      {"tcp+udp", Arrival::TcpVisitor, "", "tcp:1", "tcp"},
      {"tcp+udp", Arrival::UdpVisitor, "", "udp:1", "udp"},
      {"tcp+udp", Arrival::Frame, "plain", "plain", "tcp+udp"},
      {"udp", Arrival::UdpVisitor, "", "1", "udp"},
      {"udp", Arrival::Frame, "tcp:5", "tcp:5", "udp"},
      {"tcp", Arrival::Frame, "udp:5", "udp:5", "tcp"},
      {"http", Arrival::TcpVisitor, "", "1", "http"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.proto + " " + testCase.expectedId);
    LogCapture log;
    EchoServer echo;
    RelayServer relay;
    // Echo listens for TCP and UDP on different ports; a served mode reaches only its own.
    bool udp = testCase.expectedMode == "udp";
    std::string localAddr = "127.0.0.1:" + std::to_string(udp ? echo.UdpPort() : echo.TcpPort());
    RunningClient run(fieldsFor(relay, testCase.proto, localAddr));
    ASSERT_TRUE(log.WaitFor("registered as demo (proto=" + testCase.proto +
                            "), waiting for connections..."));
    // Both are declared outside the switch so that the visitor stays connected while the handover
    // and the log are checked.
    std::optional<TestConn> tcpVisitor;
    std::optional<TestUdp> udpVisitor;
    switch (testCase.arrival) {
      case Arrival::TcpVisitor:
        tcpVisitor = TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
        ASSERT_TRUE(tcpVisitor && tcpVisitor->Write("over tcp"));
        EXPECT_EQ(tcpVisitor->ReadExactly(8), "over tcp");
        break;
      case Arrival::UdpVisitor:
        udpVisitor.emplace();
        ASSERT_TRUE(udpVisitor->SendTo("over udp", relay.PublicUdpPort()));
        {
          auto reply = udpVisitor->Receive();
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->first, "over udp");
        }
        break;
      case Arrival::Frame:
        relay.SendFrame(MsgNewConn, testCase.frameId);
        break;
    }
    // The id must come back unchanged, prefix included, because the relay finds the visitor by it.
    EXPECT_EQ(relay.WaitHandover(kWait), testCase.expectedId);
    EXPECT_TRUE(log.WaitFor("connID sent, handling " + testCase.expectedMode + " connection"));
    if (!udp) {
      EXPECT_TRUE(log.WaitFor("dialing local service at " + localAddr));
    }
  }
}

// An empty id is still an id. WaitHandover must return an empty string, which differs from the
// none it gives on a time-out. The unused local port does no harm, since the handover comes before
// the local dial.
TEST(ClientTest, AnEmptyIdIsHandedOverAsAnEmptyFrame) {
  LogCapture log;
  RelayServer relay;
  RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:" + std::to_string(UnusedPort())));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  relay.SendFrame(MsgNewConn, "");
  EXPECT_TRUE(log.WaitFor("received message type=4, payload="));
  EXPECT_TRUE(log.WaitFor("received new conn request, connID=, connecting to tunnel"));
  EXPECT_EQ(relay.WaitHandover(kWait), "");
}

// Ids from a hostile server: control bytes cannot forge log lines, a huge id neither fills the
// log nor is served, and ordinary ids are logged as they are.
TEST(ClientTest, ServerIdsAreLoggedSafelyAndHugeOnesRefused) {
  struct Case {
    std::string id;
    std::string logged;
    bool served;
  };
  // 10 << 20 is 10485760, the same number as the message limit in the "too large" case, so this
  // payload is as long as that limit.
  const std::string huge(10 << 20, 'h');
  // A shortened text shows the first kLoggedTextLength characters and then the full size, so the
  // log still tells how long the id was.
  const std::string cutHuge = std::string(kLoggedTextLength, 'h') + "... (10485760 bytes)";
  const std::string longest(4096, 'k');
  const std::string tooLong(4097, 'k');
  const std::string cutTooLong = std::string(kLoggedTextLength, 'k') + "... (4097 bytes)";
  // Rows 3 and 4 sit on both sides of the limit: 4096 bytes are served, 4097 refused. In row 2 the
  // newline becomes \x0a and the escape byte \x1b, while the printable "[2J" stays.
  const Case cases[] = {
      {"tcp:127.0.0.1:5000-1", "tcp:127.0.0.1:5000-1", true},
      {"x\n2026/01/01 00:00:00 forged\x1b[2J", "x\\x0a2026/01/01 00:00:00 forged\\x1b[2J", true},
      {longest, std::string(kLoggedTextLength, 'k') + "... (4096 bytes)", true},
      {tooLong, cutTooLong, false},
      {huge, cutHuge, false},
  };
  LogCapture log;
  RelayServer relay;
  RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:" + std::to_string(UnusedPort())));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  // All rows go through one client, so a refusal must not end the run: the huge id follows another
  // refused one and still has to be answered.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.logged);
    relay.SendFrame(MsgNewConn, testCase.id);
    EXPECT_TRUE(log.WaitFor("received message type=4, payload=" + testCase.logged));
    if (testCase.served) {
      EXPECT_TRUE(log.WaitFor("received new conn request, connID=" + testCase.logged +
                              ", connecting to tunnel"));
      // Shortening and escaping affect the log alone; the relay gets the raw id in full.
      EXPECT_EQ(relay.WaitHandover(kWait), testCase.id);
    } else {
      EXPECT_TRUE(log.WaitFor("refused new conn request, connID=" + testCase.logged +
                              ": connection id longer than 4096 bytes"));
    }
  }
  // Of the five ids the first three were served, so a refused id must not even open a tunnel
  // connection.
  EXPECT_EQ(relay.TunnelCount(), 3);
  for (const auto& line : log.Lines()) EXPECT_LT(line.size(), 1024u);
}

TEST(ClientTest, TunnelsGoToTheBracketedIPv6ServerHost) {
  std::optional<RelayServer> relay;
  // The optional lets the relay be built inside the try block and still live for the rest of the
  // test. The constructor throws when ::1 cannot be bound.
  try {
    relay.emplace(RelayOptions{.host = "::1"});
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  LogCapture log;
  EchoServer echo;
  auto fields = fieldsFor(*relay, "tcp", "127.0.0.1:" + std::to_string(echo.TcpPort()));
  // The colons of an IPv6 host would be confused with the one before the port, hence the brackets.
  ASSERT_EQ(fields.serverAddr, "[::1]:" + std::to_string(relay->ControlPort()));
  RunningClient run(fields);
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  relay->SendFrame(MsgNewConn, "v6");
  // The handover can only arrive here if the client combined the host ::1 with the bare tunnel
  // port.
  EXPECT_EQ(relay->WaitHandover(kWait), "v6");
}

TEST(ClientTest, ARefusingLocalServiceEndsOnlyItsRequest) {
  LogCapture log;
  RelayServer relay;
  std::string localAddr = "127.0.0.1:" + std::to_string(UnusedPort());
  RunningClient run(fieldsFor(relay, "tcp", localAddr));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  // The second id shows that the failed dial for the first left the control connection working.
  for (std::string id : {"first", "second"}) {
    relay.SendFrame(MsgNewConn, id);
    EXPECT_EQ(relay.WaitHandover(kWait), id);
    // The tunnel is already open when the local dial fails, so the client has to close it for this
    // wait to succeed.
    EXPECT_TRUE(relay.WaitTunnelEnded(id, kWait));
  }
  EXPECT_TRUE(log.WaitFor("local dial error: dial tcp " + localAddr + ": " +
                          ErrorCodeText(asio::error::connection_refused)));
  EXPECT_TRUE(run.client.IsRunning());
}

TEST(ClientTest, RequestsAreServedInParallel) {
  EchoRun served("udp");
  auto& [log, echo, relay, run] = served;
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=udp), waiting for connections..."));
  TestUdp first, second;
  // Both datagrams are sent before either answer is read, so the two requests are pending
  // together.
  ASSERT_TRUE(first.SendTo("one", relay.PublicUdpPort()));
  ASSERT_TRUE(second.SendTo("two", relay.PublicUdpPort()));
  // On a time-out value_or supplies an empty text, which fails the comparison instead of reading
  // an empty optional.
  EXPECT_EQ(first.Receive().value_or(std::pair{"", 0}).first, "one");
  EXPECT_EQ(second.Receive().value_or(std::pair{"", 0}).first, "two");
  // Both tunnels stay open; each request has a datagram socket of its own.
  ASSERT_TRUE(first.SendTo("one again", relay.PublicUdpPort()));
  EXPECT_EQ(first.Receive().value_or(std::pair{"", 0}).first, "one again");
  EXPECT_EQ(relay.TunnelCount(), 2);
  // The echo service saw three datagrams from two ports: "one again" used the first request's
  // socket rather than a new one.
  EXPECT_EQ(echo.UdpSenders().size(), 2u);
}

// Polls the run's figures until they equal expected or timeout passes; returns the last seen.
VisitorFigures figuresWhenEqual(Client& client, const VisitorFigures& expected,
                                std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  VisitorFigures seen;
  while (std::chrono::steady_clock::now() < deadline) {
    // When the client has no figures, the values seen last are kept. Polling is needed because a
    // byte can reach the test before the client has counted it.
    if (auto figures = client.Figures()) seen = figures->visitors;
    if (seen == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// Comparing field by field makes a failure name the figure that is off.
void expectFigures(const VisitorFigures& seen, const VisitorFigures& expected) {
  EXPECT_EQ(seen.visitorsNow, expected.visitorsNow);
  EXPECT_EQ(seen.visitorsTotal, expected.visitorsTotal);
  EXPECT_EQ(seen.bytesToLocal, expected.bytesToLocal);
  EXPECT_EQ(seen.bytesFromLocal, expected.bytesFromLocal);
}

TEST(ClientTest, FiguresCountVisitorsAndTheBytesOfEachWay) {
  LogCapture log;
  TestListener local;
  RelayServer relay;
  RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:" + std::to_string(local.Port())));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  auto registered = run.client.Figures();
  ASSERT_TRUE(registered);
  EXPECT_LE(registered->registeredAt, std::chrono::system_clock::now());
  // Empty braces stand for all figures at zero: registering alone counts neither a visitor nor
  // bytes.
  expectFigures(registered->visitors, {});

  // More than one splice turn one way, a short answer the other.
  const std::string request(3'000'000, 'q');
  const std::string answer(4321, 'a');
  auto visitor = TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write(request));
  // The system completes the client's dial in the listener's queue, so accepting only now is early
  // enough.
  auto service = local.Accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->ReadExactly(request.size()), request);
  ASSERT_TRUE(service->Write(answer));
  EXPECT_EQ(visitor->ReadExactly(answer.size()), answer);
  // The two sizes, 3000000 and 4321, are far apart, so figures with the directions swapped could
  // not pass.
  VisitorFigures during = {.visitorsNow = 1,
                           .visitorsTotal = 1,
                           .bytesToLocal = request.size(),
                           .bytesFromLocal = answer.size()};
  expectFigures(figuresWhenEqual(run.client, during), during);

  visitor->Close();
  service->Close();
  VisitorFigures after = during;
  // Only the current count falls when the visitor leaves; the total and both byte counts stay.
  after.visitorsNow = 0;
  expectFigures(figuresWhenEqual(run.client, after), after);
}

// Visitors held open and silent stay served: each is heard when it speaks again, counts as a
// visitor until it leaves, and its relay's end is logged once it has left.
TEST(ClientTest, HeldIdleVisitorsAreServedWhenTheySpeakAgain) {
  EchoRun served("tcp");
  auto& [log, echo, relay, run] = served;
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  constexpr std::uint64_t kHeld = 40;
  std::vector<TestConn> visitors;
  std::uint64_t echoed = 0;
  for (std::uint64_t index = 0; index < kHeld; ++index) {
    std::string hello = "hello " + std::to_string(index);
    auto visitor = visitAndEcho(relay, hello);
    ASSERT_TRUE(visitor) << index;
    // Moving the connection into the vector keeps it open; left in the local optional, it would
    // close at the end of each pass.
    visitors.push_back(std::move(*visitor));
    echoed += hello.size();
  }
  VisitorFigures held = {.visitorsNow = kHeld,
                         .visitorsTotal = kHeld,
                         .bytesToLocal = echoed,
                         .bytesFromLocal = echoed};
  expectFigures(figuresWhenEqual(run.client, held), held);
  // In reverse order, so the last to arrive is the first to speak again.
  for (std::uint64_t index = kHeld; index-- > 0;) {
    // Each visitor has its own length and letter, so an answer delivered to the wrong one shows.
    // Index 39, for example, sends 1039 times 'n', as 39 % 26 is 13.
    std::string again(1000 + index, char('a' + index % 26));
    ASSERT_TRUE(visitors[index].Write(again));
    EXPECT_EQ(visitors[index].ReadExactly(again.size()), again) << index;
    echoed += again.size();
  }
  for (auto& visitor : visitors) visitor.Close();
  // visitorsNow is left out and is therefore zero. The bytes are 310 from the greetings (10 of 7
  // bytes, 30 of 8) and 40780 from the second round, 41090 each way.
  VisitorFigures left = {.visitorsTotal = kHeld, .bytesToLocal = echoed, .bytesFromLocal = echoed};
  expectFigures(figuresWhenEqual(run.client, left), left);
  // The log is read without waiting, so each "data relay finished" line must be written before its
  // visitor leaves the current count.
  auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "data relay finished"), std::ptrdiff_t(kHeld));
}

TEST(ClientTest, FiguresCountTheBytesOfDatagrams) {
  EchoRun served("udp");
  auto& [log, echo, relay, run] = served;
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=udp), waiting for connections..."));
  TestUdp visitor;
  std::uint64_t sent = 0;
  // All sizes come from one socket, so they count as one visitor. The expected sum, 1 + 200 + 1400
  // = 1601, is payload only, without any framing used on the tunnel.
  for (std::size_t size : {1u, 200u, 1400u}) {
    std::string datagram(size, 'd');
    ASSERT_TRUE(visitor.SendTo(datagram, relay.PublicUdpPort()));
    EXPECT_EQ(visitor.Receive().value_or(std::pair{"", 0}).first, datagram);
    sent += size;
  }
  VisitorFigures expected = {
      .visitorsNow = 1, .visitorsTotal = 1, .bytesToLocal = sent, .bytesFromLocal = sent};
  expectFigures(figuresWhenEqual(run.client, expected), expected);
}

TEST(ClientTest, CancellingStopsTheRunButNotItsTunnels) {
  EchoRun served("tcp");
  auto& [log, echo, relay, run] = served;
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  auto visitor = visitAndEcho(relay, "before");
  ASSERT_TRUE(visitor);
  // Taken after a complete echo, so a higher number after the cancel would mean that cancelling
  // logged something.
  std::size_t linesBefore = log.Lines().size();

  run.context->Cancel();
  auto result = run.Wait();
  // Cancelling a registered run is a normal end, so Start returns success. The error text is
  // evaluated only if the check fails.
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(run.client.IsRunning());
  EXPECT_TRUE(relay.WaitControlEnded(kWait));
  EXPECT_EQ(log.Lines().size(), linesBefore);

  // The visitor's tunnel outlives the control connection, and bytes still travel to the echo
  // service and back.
  ASSERT_TRUE(visitor->Write("after"));
  EXPECT_EQ(visitor->ReadExactly(5), "after");
}

TEST(ClientTest, CancellingEndsTheRunAsASuccess) {
  LogCapture log;
  RelayServer relay;
  RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:1"));
  ASSERT_TRUE(log.WaitFor("registered as demo (proto=tcp), waiting for connections..."));
  run.context->Cancel();
  EXPECT_TRUE(run.Wait());
  EXPECT_FALSE(run.client.IsRunning());
}

TEST(ClientTest, CancellingWhileRegisteringFailsTheRegistration) {
  LogCapture log;
  // The silent relay holds the client in the middle of registration, between its request and the
  // reply.
  RelayServer relay({.reply = false});
  RunningClient run(fieldsFor(relay, "tcp", "127.0.0.1:1"));
  // Once the relay has the text, the client is past dialing and the cancel meets the wait for the
  // reply.
  ASSERT_TRUE(relay.WaitRegistration(kWait));
  EXPECT_TRUE(run.client.IsRunning());
  run.context->Cancel();
  auto result = run.Wait();
  // Unlike a cancel after registration, this one is an error, since the run was never established.
  EXPECT_FALSE(result);
  EXPECT_FALSE(run.client.IsRunning());
  EXPECT_TRUE(log.Lines().empty());
}

// A server that takes the registration and never answers ends the try at the time-out, as a
// failure, also with a live peer that would answer keep-alive probes for ever.
TEST(ClientTest, ASilentServerEndsTheTryAtTheRegistrationTimeout) {
  LogCapture log;
  RelayServer relay({.reply = false});
  constexpr std::chrono::milliseconds kTimeout{300};
  Client client(fieldsFor(relay, "tcp", "127.0.0.1:1"), kTimeout);
  auto result = std::async(std::launch::async, [&] { return client.Start(Context::Background()); });
  ASSERT_TRUE(relay.WaitRegistration(kWait));
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "still waiting for a reply";
  Result<> ended = result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "no reply to the registration within 300 ms");
  EXPECT_FALSE(client.HasRegistered());
  EXPECT_FALSE(client.IsRunning());
  EXPECT_TRUE(relay.WaitControlEnded(kWait)) << "the connection is closed";
  EXPECT_EQ(Client::kRegistrationTimeout, std::chrono::seconds(30));
}

TEST(ClientTest, ADialFailureIsReturnedWithoutALogLine) {
  // The first address is well formed and is refused by the system; the second lacks a port and
  // fails on its form. Both errors begin with "dial tcp" and the address as given.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + std::to_string(UnusedPort()),
       ": " + ErrorCodeText(asio::error::connection_refused)},
      {"127.0.0.1", ": address 127.0.0.1: missing port in address"},
  };
  for (const auto& [address, problem] : cases) {
    LogCapture log;
    ClientFields fields;
    fields.serverAddr = address;
    fields.tunnelAddr = "1";
    fields.proto = "tcp";
    Client client(fields);
    // Start is called on the test's own thread because both cases make it return by itself.
    auto result = client.Start(Context::Background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "dial tcp " + address + problem);
    EXPECT_FALSE(client.IsRunning());
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
}  // namespace dovetun::testing
