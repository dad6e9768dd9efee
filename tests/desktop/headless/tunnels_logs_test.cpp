// The configurations' log files as dovetun-tunnels run writes them and logs reads them, against
// the test relay server: a visitor, a drop and a reconnect, following, the cap under a flood, and
// two copies writing at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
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

// Frames of a type the client only logs, each with a payload of its own.
std::string loggedFrames(int count, char mark) {
  std::string frames;
  for (int index = 0; index < count; ++index) {
    std::string payload = std::string(1, mark) + std::to_string(index) + std::string(200, mark);
    std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) frames += static_cast<char>(length >> shift);
    frames += '\x09';
    frames += payload;
  }
  return frames;
}

class TunnelsLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-logs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
  }
  void TearDown() override { fs::remove_all(home); }

  std::string add(const std::string& name, RelayServer& relay, unsigned short localPort) {
    TunnelsProgram::Ended added =
        RunToEnd(home, {"add", "--name", name, "--server-addr", relay.ControlAddress(),
                        "--tunnel-addr", std::to_string(relay.TunnelPort()), "--local-addr",
                        "127.0.0.1:" + std::to_string(localPort), "--subdomain", name, "--proto",
                        "tcp", "--reconnect", "on"});
    EXPECT_EQ(added.status, 0) << added.err;
    return added.out.substr(0, 16);
  }
  fs::path logPath(const std::string& id) const {
    return home / "state" / "dovetun-client" / "logs" / (id + ".log");
  }

  fs::path home;
};

TEST_F(TunnelsLogsTest, AVisitorADropAndAReconnectAreInTheFileAndInLogs) {
  RelayServer relay;
  EchoServer echo;
  std::string id = add("web", relay, echo.TcpPort());
  TunnelsProgram run(home, {"run", "web"});
  ASSERT_EQ(relay.WaitRegistration(kWait), "|web|tcp|");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(logPath(id)).find("registered as web") != std::string::npos; }));
  TunnelsProgram follow(home, {"logs", "-f", id});
  ASSERT_TRUE(WaitFor([&] { return follow.Out().find("registered as web") != std::string::npos; }))
      << follow.Out() << follow.Err();

  auto visitor = TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write("ping"));
  ASSERT_EQ(visitor->ReadExactly(4), "ping");
  visitor->Close();
  relay.CloseControl();
  ASSERT_EQ(relay.WaitRegistration(std::chrono::seconds(10)), "|web|tcp|");
  for (const char* expected : {"received new conn request", "data relay finished", "web (",
                               "dropped: ", "reconnecting web (", "reconnected"}) {
    ASSERT_TRUE(WaitFor([&] { return follow.Out().find(expected) != std::string::npos; }))
        << expected << "\n"
        << follow.Out();
  }
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait());
  follow.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> followed = follow.Wait();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 0);

  // The file holds exactly the configuration's lines of standard error, and logs prints it.
  std::string file = ReadFile(logPath(id));
  std::string err = run.Err();
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(followed->out, file);
  EXPECT_EQ(RunToEnd(home, {"logs", "web"}).out, file);
  struct stat status;
  ASSERT_EQ(stat(logPath(id).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(RunToEnd(home, {"logs", "nothing"}).status, 2);
}

TEST_F(TunnelsLogsTest, TwoCopiesFloodingOneLogKeepItBoundedAndWhole) {
  RelayServer first;
  RelayServer second;
  std::string id = add("web", first, 1);
  TunnelsProgram one(home, {"run", id});
  ASSERT_EQ(first.WaitRegistration(kWait), "|web|tcp|");
  // The second copy runs the same configuration against another server. Copies that share a
  // runtime folder never run one configuration twice: this one has a runtime folder of its own
  // (another session's), and the same log file.
  ASSERT_EQ(RunToEnd(home, {"edit", id, "--server-addr", second.ControlAddress()}).status, 0);
  TunnelsProgram two(home, {"run", id}, "", "", -1, "runtime-2");
  ASSERT_EQ(second.WaitRegistration(kWait), "|web|tcp|");

  // About 2.5 MB of lines from each, at once: more than both generations hold.
  for (int burst = 0; burst < 10; ++burst) {
    first.SendRaw(loggedFrames(1000, 'a'));
    second.SendRaw(loggedFrames(1000, 'b'));
  }
  fs::path older = fs::path(logPath(id)) += ".1";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(older); }, std::chrono::seconds(20)));
  // Lines beyond the logger's backlog are dropped, so the end is told by a line sent after the
  // flood, again until it is seen.
  auto endSeen = [&](char mark) {
    std::string kept = ReadFile(older) + ReadFile(logPath(id));
    return kept.find("type=8, payload=end-" + std::string(1, mark)) != std::string::npos;
  };
  bool ended = false;
  for (int tries = 0; tries < 10 && !ended; ++tries) {
    first.SendFrame(8, "end-a");
    second.SendFrame(8, "end-b");
    ended = WaitFor([&] { return endSeen('a') && endSeen('b'); }, std::chrono::seconds(2));
  }
  ASSERT_TRUE(ended);
  one.Signal(SIGTERM);
  two.Signal(SIGTERM);
  ASSERT_TRUE(one.Wait());
  ASSERT_TRUE(two.Wait());

  const std::regex whole(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (received message type=9, payload=([ab])\d+\2{200}|.*))");
  const std::regex flooded(R"(.* received message type=9, payload=([ab])\d+\1{200})");
  for (const fs::path& generation : {older, logPath(id)}) {
    std::string text = ReadFile(generation);
    EXPECT_LE(text.size(), 1u << 20);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 300);
      if (line.find("type=9") != std::string::npos) {
        ASSERT_TRUE(std::regex_match(line, flooded)) << line.substr(0, 300);
      }
    }
  }
}

}  // namespace
}  // namespace dovetun::testing
