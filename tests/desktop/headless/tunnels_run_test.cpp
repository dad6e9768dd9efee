// dovetun-tunnels run against the test relay server: runs go on beside a refused one, a signal
// ends the program with status 0, every run failing ends it with the error, and the key stays
// out of arguments, output and log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "k3y-that-must-stay-hidden";

class TunnelsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    configPath = home / "config" / "dovetun-client" / "config.json";
  }
  void TearDown() override { fs::remove_all(home); }

  // Adds a tcp configuration against server through the program, the key on standard input;
  // returns its id.
  std::string add(const std::string& name, RelayServer& server, const std::string& localAddr,
                  const std::string& key) {
    TunnelsProgram::Ended added =
        RunToEnd(home,
                 {"add", "--name", name, "--server-addr", server.ControlAddress(), "--tunnel-addr",
                  std::to_string(server.TunnelPort()), "--local-addr", localAddr, "--subdomain",
                  name, "--proto", "tcp", "--auth"},
                 key + "\n");
    EXPECT_EQ(added.status, 0) << added.err;
    return added.out.substr(0, 16);
  }

  // Adds a tcp configuration with no key against a server that may not listen yet.
  void addAt(const std::string& name, const std::string& serverAddr, unsigned short tunnelPort) {
    TunnelsProgram::Ended added =
        RunToEnd(home, {"add", "--name", name, "--server-addr", serverAddr, "--tunnel-addr",
                        std::to_string(tunnelPort), "--local-addr", "127.0.0.1:1", "--subdomain",
                        name, "--proto", "tcp"});
    EXPECT_EQ(added.status, 0) << added.err;
  }

  // Every line of a run's standard error is a log line, or the program's own last word.
  static void expectLogLines(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
    while (std::getline(lines, line)) {
      EXPECT_TRUE(std::regex_match(line, logLine) || line.starts_with("dovetun-tunnels: ")) << line;
    }
  }

  fs::path home;
  fs::path configPath;
};

TEST_F(TunnelsRunTest, ARefusedRunIsReportedWhileTheOtherServesUntilASignal) {
  RelayServer accepting;
  RelayServer refusing(RelayOptions{.replyType = 3});
  EchoServer echo;
  std::string servedId =
      add("served", accepting, "127.0.0.1:" + std::to_string(echo.TcpPort()), kKey);
  std::string refusedId = add("refused", refusing, "127.0.0.1:1", "");
  const std::string fileBefore = ReadFile(configPath);

  TunnelsProgram program(home, {"run", "served", refusedId});
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(accepting.WaitRegistration(kWait), std::string(kKey) + "|served|tcp|");
  EXPECT_EQ(refusing.WaitRegistration(kWait), "|refused|tcp|");
  ASSERT_TRUE(WaitFor([&] {
    return program.Err().find("refused (" + refusedId + ") failed: server rejected registration") !=
           std::string::npos;
  })) << program.Err();

  // The other run still serves a visitor after the refusal.
  ASSERT_TRUE(WaitFor([&] {
    return program.Err().find("registered as served") != std::string::npos;
  })) << program.Err();
  std::optional<TestConn> visitor = TestConn::Connect("127.0.0.1", accepting.PublicTcpPort());
  ASSERT_TRUE(visitor.has_value());
  ASSERT_TRUE(visitor->Write("hello through the tunnel"));
  EXPECT_EQ(visitor->ReadExactly(24), "hello through the tunnel");

  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_TRUE(accepting.WaitControlEnded(kWait));
  expectLogLines(ended->err);
  EXPECT_NE(ended->err.find("starting served (" + servedId + ")"), std::string::npos);
  EXPECT_EQ(ended->err.find(kKey), std::string::npos) << ended->err;
  EXPECT_EQ(ended->out.find(kKey), std::string::npos);
  EXPECT_EQ(ReadFile(configPath), fileBefore) << "a run writes nothing, status nor error";
  EXPECT_EQ(fileBefore.find(kKey), std::string::npos);
}

TEST_F(TunnelsRunTest, WithoutNamesRunsTheFlaggedOnesAndEndsWithStatus0OnSigint) {
  RelayServer flagged;
  RelayServer other;
  std::string flaggedId = add("flagged", flagged, "127.0.0.1:1", "");
  add("other", other, "127.0.0.1:1", "");
  ASSERT_EQ(RunToEnd(home, {"run"}).status, 2) << "nothing flagged yet";
  ASSERT_EQ(RunToEnd(home, {"set-auto-connect", flaggedId, "on"}).status, 0);

  TunnelsProgram program(home, {"run"});
  EXPECT_EQ(flagged.WaitRegistration(kWait), "|flagged|tcp|");
  ASSERT_TRUE(WaitFor([&] {
    return program.Err().find("registered as flagged") != std::string::npos;
  })) << program.Err();
  EXPECT_FALSE(other.WaitRegistration(std::chrono::milliseconds(200)).has_value());
  program.Signal(SIGINT);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
}

TEST_F(TunnelsRunTest, EveryRunFailingEndsTheProgramWithTheErrors) {
  RelayServer refusing(RelayOptions{.replyType = 3});
  add("refused", refusing, "127.0.0.1:1", "");
  add("malformed", refusing, "127.0.0.1:1", "");
  ASSERT_EQ(RunToEnd(home, {"edit", "malformed", "--server-addr", "127.0.0.1"}).status, 0);

  TunnelsProgram::Ended one = RunToEnd(home, {"run", "refused"});
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(one.err.ends_with("dovetun-tunnels: refused: server rejected registration\n"))
      << one.err;

  TunnelsProgram::Ended both = RunToEnd(home, {"run", "refused", "malformed"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("dovetun-tunnels: every run failed: "), std::string::npos) << both.err;
  EXPECT_NE(both.err.find("refused: server rejected registration"), std::string::npos);
  EXPECT_NE(both.err.find("malformed: "), std::string::npos);
  expectLogLines(both.err);

  TunnelsProgram::Ended unknown = RunToEnd(home, {"run", "refused", "nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no configuration has the name or id \"nope\""), std::string::npos);
}

// A port above 65535 in a hand-edited file is refused by the run, not taken modulo 65536: the
// server listening on the port that would give is never reached.
TEST_F(TunnelsRunTest, APortAbove65535IsRefusedNotWrappedAround) {
  RelayServer relay;
  add("wrapped", relay, "127.0.0.1:1", "");
  const std::string wrapped = "127.0.0.1:" + std::to_string(relay.ControlPort() + 65536);
  std::string file = ReadFile(configPath);
  file.replace(file.find(relay.ControlAddress()), relay.ControlAddress().size(), wrapped);
  std::ofstream(configPath, std::ios::binary) << file;

  TunnelsProgram::Ended ended = RunToEnd(home, {"run", "wrapped"});
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(ended.err.ends_with("dovetun-tunnels: wrapped: dial tcp " + wrapped + ": address " +
                                  wrapped + ": invalid port\n"))
      << ended.err;
  EXPECT_FALSE(relay.WaitRegistration(std::chrono::milliseconds(200)).has_value());
}

// A name from a hand-edited file reaches the log with its control characters escaped as the
// server's texts are, not as escape sequences for the terminal; other characters stay as typed.
TEST_F(TunnelsRunTest, NamesAreEscapedInTheLog) {
  RelayServer refusing(RelayOptions{.replyType = 3});
  std::string id = add("plain", refusing, "127.0.0.1:1", "");
  std::string file = ReadFile(configPath);
  file.replace(file.find("\"name\": \"plain\""), 15,
               "\"name\": \"红 red\\u001b[31m\\nline\\u0085\"");
  std::ofstream(configPath, std::ios::binary) << file;

  TunnelsProgram::Ended ended = RunToEnd(home, {"run", id});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err.find('\x1b'), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("starting 红 red\\x1b[31m\\x0aline\\xc2\\x85 ("), std::string::npos)
      << ended.err;
  EXPECT_TRUE(ended.err.ends_with(
      "dovetun-tunnels: 红 red\\x1b[31m\\x0aline\\xc2\\x85: server rejected registration\n"))
      << ended.err;
  expectLogLines(ended.err);
}

// A reader of the log that goes away (run 2>&1 | head) neither kills the program nor keeps it
// from stopping on a signal.
TEST_F(TunnelsRunTest, ARunOutlivesTheReaderOfItsLog) {
  RelayServer relay;
  add("served", relay, "127.0.0.1:1", "");
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);  // the program holds no read end itself
  TunnelsProgram program(home, {"run", "served"}, "", "", pipeEnds[1]);
  close(pipeEnds[1]);
  ASSERT_EQ(relay.WaitRegistration(kWait), "|served|tcp|");
  // The reader reads the first line, and is gone.
  char first[64];
  ASSERT_GT(read(pipeEnds[0], first, sizeof first), 0);
  close(pipeEnds[0]);

  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << "128 + SIGPIPE is " << 128 + SIGPIPE;
  EXPECT_TRUE(relay.WaitControlEnded(kWait));
}

// At boot the service may start before its server listens: the first dial is made again.
TEST_F(TunnelsRunTest, AServerThatListensLaterIsReached) {
  const unsigned short controlPort = UnusedPort();
  const unsigned short tunnelPort = UnusedPort();
  addAt("late", "127.0.0.1:" + std::to_string(controlPort), tunnelPort);
  TunnelsProgram program(home, {"run", "late"});
  ASSERT_TRUE(WaitFor([&] { return program.Err().find("starting late") != std::string::npos; }));

  RelayServer late(RelayOptions{.controlPort = controlPort, .tunnelPort = tunnelPort});
  EXPECT_EQ(late.WaitRegistration(std::chrono::seconds(15)), "|late|tcp|") << program.Err();
  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_EQ(ended->err.find("failed"), std::string::npos) << ended->err;
}

// Each failed dial of a server that does not listen yet is written to the log with the error and
// the time of the next try, the first one too.
TEST_F(TunnelsRunTest, EachFailedFirstDialIsLoggedWithTheNextTry) {
  addAt("away", "127.0.0.1:" + std::to_string(UnusedPort()), UnusedPort());
  TunnelsProgram program(home, {"run", "away"});
  const std::regex tryLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} away \([0-9a-f]{16}\) cannot reach the server: )"
      R"(.+; next try at \d{2}:\d{2}:\d{2} \(in [12] s\))");
  auto tryLines = [&] {
    std::istringstream lines(program.Err());
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_match(line, tryLine)) found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(WaitFor([&] { return tryLines().size() >= 2; })) << program.Err();
  EXPECT_NE(tryLines()[0].find("(in 1 s)"), std::string::npos) << program.Err();
  EXPECT_NE(tryLines()[1].find("(in 2 s)"), std::string::npos) << program.Err();
  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  expectLogLines(ended->err);
}

// Without names, run follows the file: a configuration flagged since starts, an edited one
// starts again with its new fields (also after a hand edit saved by rename), an unflagged or
// deleted one stops, a file that cannot be read keeps the runs, and SIGHUP reads it again at once.
TEST_F(TunnelsRunTest, RunWithoutNamesFollowsTheFile) {
  RelayServer relay;
  auto addFlagged = [&](const std::string& name) {
    TunnelsProgram::Ended added =
        RunToEnd(home, {"add", "--name", name, "--server-addr", relay.ControlAddress(),
                        "--tunnel-addr", std::to_string(relay.TunnelPort()), "--local-addr",
                        "127.0.0.1:1", "--subdomain", name, "--proto", "tcp", "--auto-start"});
    EXPECT_EQ(added.status, 0) << added.err;
  };
  auto replaceFile = [&](const std::string& text) {
    std::ofstream(configPath.string() + ".hand", std::ios::binary) << text;
    fs::rename(configPath.string() + ".hand", configPath);
  };
  addFlagged("one");
  TunnelsProgram program(home, {"run"});
  ASSERT_EQ(relay.WaitRegistration(kWait), "|one|tcp|") << program.Err();
  auto logged = [&](const std::string& text) {
    return WaitFor([&] { return program.Err().find(text) != std::string::npos; });
  };

  addFlagged("two");
  EXPECT_EQ(relay.WaitRegistration(kWait), "|two|tcp|") << program.Err();
  EXPECT_TRUE(logged("two (")) << program.Err();
  EXPECT_TRUE(logged(") is flagged for auto-connect in the file")) << program.Err();

  ASSERT_EQ(RunToEnd(home, {"edit", "two", "--subdomain", "two-b"}).status, 0);
  EXPECT_EQ(relay.WaitRegistration(kWait), "|two-b|tcp|") << program.Err();
  EXPECT_TRUE(logged("restarting two (")) << program.Err();

  std::string file = ReadFile(configPath);
  std::string edited = std::regex_replace(file, std::regex("\"two-b\""), "\"two-c\"");
  ASSERT_NE(edited, file);
  replaceFile(edited);
  EXPECT_EQ(relay.WaitRegistration(kWait), "|two-c|tcp|") << program.Err();

  ASSERT_EQ(RunToEnd(home, {"set-auto-connect", "one", "off"}).status, 0);
  EXPECT_TRUE(logged("stopping one (")) << program.Err();

  replaceFile("[{\"id\": 5");
  EXPECT_TRUE(logged("; the runs go on as they are")) << program.Err();
  EXPECT_EQ(program.Err().find("stopping two"), std::string::npos) << program.Err();
  // one is flagged again in the file as it was.
  replaceFile(edited);
  EXPECT_EQ(relay.WaitRegistration(kWait), "|one|tcp|") << program.Err();

  program.Signal(SIGHUP);
  EXPECT_TRUE(logged("again: no run to start, stop or restart")) << program.Err();

  ASSERT_EQ(RunToEnd(home, {"delete", "two"}).status, 0);
  EXPECT_TRUE(logged(": no longer in the file")) << program.Err();

  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  expectLogLines(ended->err);
  EXPECT_EQ(ended->err.find(") failed: "), std::string::npos) << ended->err;
}

// A run flagged to reconnect registers again after the server closed its control connection,
// writing each step to the log; a signal ends it while it waits for the next try.
TEST_F(TunnelsRunTest, AFlaggedRunRegistersAgainAfterADrop) {
  auto server = std::make_unique<RelayServer>();
  addAt("back", server->ControlAddress(), server->TunnelPort());
  ASSERT_EQ(RunToEnd(home, {"edit", "back", "--reconnect", "on"}).status, 0);
  TunnelsProgram program(home, {"run", "back"});
  ASSERT_EQ(server->WaitRegistration(kWait), "|back|tcp|") << program.Err();
  ASSERT_TRUE(
      WaitFor([&] { return program.Err().find("registered as back") != std::string::npos; }));

  server->CloseControl();
  EXPECT_EQ(server->WaitRegistration(std::chrono::seconds(15)), "|back|tcp|") << program.Err();
  ASSERT_TRUE(WaitFor([&] { return program.Err().find(") reconnected") != std::string::npos; }))
      << program.Err();

  server.reset();
  ASSERT_TRUE(WaitFor([&] {
    std::string err = program.Err();
    return err.find("reconnecting in") != err.rfind("reconnecting in");
  })) << program.Err();
  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  expectLogLines(ended->err);
  EXPECT_NE(ended->err.find(") dropped: EOF"), std::string::npos) << ended->err;
  EXPECT_NE(ended->err.find(") reconnecting in "), std::string::npos) << ended->err;
  EXPECT_NE(ended->err.find("reconnecting back ("), std::string::npos) << ended->err;
  EXPECT_EQ(ended->err.find(") failed: "), std::string::npos) << ended->err;
}

// Two copies started at the same moment over one configuration file: exactly one of them
// registers the flagged configuration, the other says which process runs it, and it takes over
// once that copy has ended.
TEST_F(TunnelsRunTest, OfTwoCopiesStartedAtOnceOneRunsAFlaggedConfigurationAndTheOtherTakesOver) {
  RelayServer server;
  addAt("once", server.ControlAddress(), server.TunnelPort());
  ASSERT_EQ(RunToEnd(home, {"set-auto-connect", "once", "on"}).status, 0);
  const std::string elsewhere = "is run by process ";
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::array<std::unique_ptr<TunnelsProgram>, 2> copies = {
        std::make_unique<TunnelsProgram>(home, std::vector<std::string>{"run"}),
        std::make_unique<TunnelsProgram>(home, std::vector<std::string>{"run"})};
    ASSERT_EQ(server.WaitRegistration(kWait), "|once|tcp|");
    ASSERT_TRUE(WaitFor([&] {
      return copies[0]->Err().find(elsewhere) != std::string::npos ||
             copies[1]->Err().find(elsewhere) != std::string::npos;
    })) << copies[0]->Err()
        << copies[1]->Err();
    EXPECT_EQ(server.WaitRegistration(std::chrono::milliseconds(300)), std::nullopt)
        << "a second registration";
    bool firstWaits = copies[0]->Err().find(elsewhere) != std::string::npos;
    TunnelsProgram& running = firstWaits ? *copies[1] : *copies[0];
    TunnelsProgram& waiting = firstWaits ? *copies[0] : *copies[1];
    EXPECT_NE(waiting.Err().find(elsewhere + std::to_string(running.Pid()) + "; not started here"),
              std::string::npos)
        << waiting.Err();
    EXPECT_EQ(running.Err().find(elsewhere), std::string::npos) << running.Err();

    running.Signal(SIGTERM);
    ASSERT_TRUE(running.Wait().has_value());
    EXPECT_EQ(server.WaitRegistration(std::chrono::seconds(5)), "|once|tcp|")
        << "the other copy takes over: " << waiting.Err();
    waiting.Signal(SIGTERM);
    std::optional<TunnelsProgram::Ended> ended = waiting.Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
  }
}

}  // namespace
}  // namespace dovetun::testing
