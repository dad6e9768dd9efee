// dovetun-tunnels check against the test relay server: each outcome with its text and exit
// status, nothing written, and no second registration of a configuration that runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// A loopback port that nothing listens on: bound by the system, then let go.
unsigned short closedPort() {
  std::optional<TestListener> listener(std::in_place);
  unsigned short port = listener->Port();
  listener.reset();
  return port;
}

class TunnelsCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-check-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    configPath = home / "config" / "dovetun-client" / "config.json";
  }
  void TearDown() override { fs::remove_all(home); }

  void add(const std::string& name, const std::string& serverAddr, unsigned short localPort,
           const std::string& proto = "tcp") {
    TunnelsProgram::Ended added = RunToEnd(
        home, {"add", "--name", name, "--server-addr", serverAddr, "--local-addr",
               "127.0.0.1:" + std::to_string(localPort), "--subdomain", name, "--proto", proto});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  fs::path home;
  fs::path configPath;
};

TEST_F(TunnelsCheckTest, ReportsEachStepWithItsTextAndStatus) {
  RelayServer accepting;
  RelayServer rejecting(RelayOptions{.replyType = 3, .replyPayload = "unknown key"});
  RelayServer silent(RelayOptions{.reply = false});
  TestListener local;
  unsigned short closed = closedPort();
  add("good", accepting.ControlAddress(), local.Port());
  add("rejected", rejecting.ControlAddress(), local.Port());
  add("silent", silent.ControlAddress(), local.Port());
  add("no-server", "127.0.0.1:" + std::to_string(closed), local.Port());
  add("service-down", accepting.ControlAddress(), closed);
  add("datagrams", accepting.ControlAddress(), closed, "udp");
  const std::string fileBefore = ReadFile(configPath);

  struct Row {
    std::string name;
    int status;
    std::string server;
    std::string local;
  };
  const std::string localAddr = "127.0.0.1:" + std::to_string(local.Port());
  const std::string closedAddr = "127.0.0.1:" + std::to_string(closed);
  const std::vector<Row> rows = {
      {"good", 0, "server: ok: accepted the registration\n",
       "local service: ok: " + localAddr + " accepted a connection\n"},
      {"rejected", 1, "server: failed: server rejected registration: unknown key\n",
       "local service: ok: "},
      {"silent", 1, "server: failed: register: no answer from the server\n", "local service: ok: "},
      {"no-server", 1, "server: failed: dial tcp " + closedAddr + ": ", "local service: ok: "},
      {"service-down", 1, "server: ok: ", "local service: failed: dial tcp " + closedAddr},
      {"datagrams", 0,
       "server: ok: ", "local service: ok: " + closedAddr + " is a valid UDP address\n"},
  };
  for (const Row& row : rows) {
    TunnelsProgram::Ended checked = RunToEnd(home, {"check", row.name});
    EXPECT_EQ(checked.status, row.status) << row.name << ": " << checked.out << checked.err;
    EXPECT_TRUE(checked.out.starts_with(row.server)) << row.name << ": " << checked.out;
    EXPECT_NE(checked.out.find(row.local), std::string::npos) << row.name << ": " << checked.out;
    if (row.status != 0) {
      EXPECT_NE(checked.err.find("check: " + row.name + " did not pass"), std::string::npos);
    }
  }
  // The server saw each registration once and its connection closed at once.
  EXPECT_EQ(accepting.WaitRegistration(kWait), "|good|tcp|");
  EXPECT_TRUE(accepting.WaitControlEnded(kWait));
  EXPECT_EQ(ReadFile(configPath), fileBefore);
  EXPECT_EQ(RunToEnd(home, {"check", "nothing"}).status, 2);
}

TEST_F(TunnelsCheckTest, AConfigurationThatRunsIsNotRegisteredAgain) {
  RelayServer relay;
  TestListener local;
  add("web", relay.ControlAddress(), local.Port());
  TunnelsProgram program(home, {"run", "web"});
  ASSERT_TRUE(program.Started());
  ASSERT_EQ(relay.WaitRegistration(kWait), "|web|tcp|");
  // The run is published within a few seconds of its registration.
  ASSERT_TRUE(WaitFor(
      [&] {
        return RunToEnd(home, {"list", "--json"}).out.find("\"live\"") != std::string::npos;
      },
      std::chrono::seconds(15)));
  TunnelsProgram::Ended checked = RunToEnd(home, {"check", "web"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("not registered a second time: the configuration runs in another "
                             "copy (pid "),
            std::string::npos)
      << checked.out;
  EXPECT_FALSE(relay.WaitRegistration(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
}  // namespace dovetun::testing
