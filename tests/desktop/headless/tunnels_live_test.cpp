// What one copy of the program runs, others see: dovetun-tunnels run publishes its runs and their
// figures, and list (another process) shows them; a file left by a copy that has ended is passed
// over and removed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_relay_server/relay_server.h"
#include "test_relay_server/test_net.h"
#include "tests/desktop/headless/tunnels_program.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// Drives the program as separate processes that share one temporary home, and compares the text
// they print with text put together here. Two tests start a run against a relay server held by the
// test, wait until it has published, then signal it and check that its runs file goes. The last
// starts no run: it writes runs files by hand and checks which of them list accepts. The wait
// before a signal matters, since an empty folder proves nothing unless a file was there first.
class TunnelsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tunnels-live-XXXXXX").string();
    // mkdtemp writes the name it made over the six X's, so the path is taken from pattern only
    // after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    runsFolder = home / "runtime" / "dovetun-client";
  }
  void TearDown() override { fs::remove_all(home); }

  // Adds a tcp configuration against server; returns its id.
  std::string add(const std::string& name, const std::string& serverAddr, unsigned short tunnelPort,
                  const std::string& localAddr) {
    TunnelsProgram::Ended added =
        RunToEnd(home, {"add", "--name", name, "--server-addr", serverAddr, "--tunnel-addr",
                        std::to_string(tunnelPort), "--local-addr", localAddr, "--subdomain", name,
                        "--proto", "tcp"});
    EXPECT_EQ(added.status, 0) << added.err;
    return added.out.substr(0, 16);
  }

  std::string listJson() {
    TunnelsProgram::Ended listed = RunToEnd(home, {"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  }

  fs::path home;
  fs::path runsFolder;
};

// The "live" member list --json gives a record, as its lines read.
std::string liveMember(long pid, const std::string& since, int now, int total, long toLocal,
                       long fromLocal) {
  // The two closing braces end the live member and then the record, so the text matches only when
  // live is the record's last member.
  return "    \"live\": {\n      \"pid\": " + std::to_string(pid) + ",\n      \"since\": \"" +
         since + "\",\n      \"visitors_now\": " + std::to_string(now) +
         ",\n      \"visitors_total\": " + std::to_string(total) +
         ",\n      \"bytes_to_local\": " + std::to_string(toLocal) +
         ",\n      \"bytes_from_local\": " + std::to_string(fromLocal) + "\n    }\n  }";
}

// The pid of a run's live member in list --json's text; 0 when there is none.
long livePid(const std::string& listed) {
  const std::string opening = "\"live\": {\n      \"pid\": ";
  std::size_t at = listed.find(opening);
  if (at == std::string::npos) return 0;
  // stol stops at the first character that is not a digit, so the rest of the listing may follow
  // the pid.
  return std::stol(listed.substr(at + opening.size()));
}

std::string sinceOf(const std::string& listed) {
  const std::string opening = "\"since\": \"";
  std::size_t at = listed.find(opening);
  return at == std::string::npos ? "" : listed.substr(at + opening.size(), 20);
}

TEST_F(TunnelsLiveTest, AnotherProcessListsTheRunsVisitorsAndBytesExactly) {
  RelayServer relay;
  TestListener local;
  std::string id = add("web", relay.ControlAddress(), relay.TunnelPort(),
                       "127.0.0.1:" + std::to_string(local.Port()));
  // This one is never run, so its record must stay without figures and keep its stopped status.
  add("idle", relay.ControlAddress(), relay.TunnelPort(), "127.0.0.1:1");
  const std::string notRunning = listJson();
  EXPECT_EQ(notRunning.find("live"), std::string::npos);

  TunnelsProgram program(home, {"run", "web"});
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(WaitFor([&] { return program.Err().find("registered as web") != std::string::npos; }))
      << program.Err();

  const std::string request(250'000, 'r');
  const std::string answer(777, 'a');
  auto visitor = TestConn::Connect("127.0.0.1", relay.PublicTcpPort());
  ASSERT_TRUE(visitor && visitor->Write(request));
  auto service = local.Accept();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->ReadExactly(request.size()), request);
  ASSERT_TRUE(service->Write(answer));
  ASSERT_EQ(visitor->ReadExactly(answer.size()), answer);

  // Published every 2 s: within a few seconds another process lists the figures exactly.
  std::string listed;
  // The pid and since are read from the same listing they are then looked for in, so what this
  // pins down is the counts and the layout. listed lives outside the lambda because the checks and
  // messages below use the last listing read.
  auto listedShows = [&](int now) {
    listed = listJson();
    long pid = livePid(listed);
    return pid != 0 && listed.find(liveMember(pid, sinceOf(listed), now, 1, request.size(),
                                              answer.size())) != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return listedShows(1); }, std::chrono::seconds(15))) << listed;
  EXPECT_EQ(listed.find("live"), listed.rfind("live")) << "only the running record has figures";
  EXPECT_EQ(sinceOf(listed).size(), 20u);
  EXPECT_EQ(sinceOf(listed).back(), 'Z');
  // The rest of the text is the list as it was, with the running record's status "running", as
  // the window shows it.
  std::string withoutLive = listed;
  // Cuts from the comma before the member through its closing brace: the 6 is the length of a line
  // break, four spaces and a brace. The line break after the brace stays, so the member before
  // live ends the record again.
  withoutLive.erase(withoutLive.find(",\n    \"live\""),
                    withoutLive.find("\n    }\n", withoutLive.find("\"live\"")) + 6 -
                        withoutLive.find(",\n    \"live\""));
  std::string expected = notRunning;
  const std::string stopped = "\"status\": \"stopped\"";
  // The search starts at web's id, so the status changed is web's and not that of idle.
  expected.replace(expected.find(stopped, expected.find("\"id\": \"" + id + "\"")), stopped.size(),
                   "\"status\": \"running\"");
  EXPECT_EQ(withoutLive, expected);

  TunnelsProgram::Ended table = RunToEnd(home, {"list"});
  // 250000 bytes are 244.1 times 1024 and show as 244 KB; 777 is under 1024 and shows in bytes.
  EXPECT_NE(table.out.find("web (" + id + ") runs in process " + std::to_string(livePid(listed)) +
                           " since " + sinceOf(listed) +
                           ": 1 visitors now, 1 in all; 244 KB to "
                           "local, 777 B back"),
            std::string::npos)
      << table.out;

  visitor->Close();
  service->Close();
  // Only the current count falls to 0; the total and the bytes must stay as they were.
  ASSERT_TRUE(WaitFor([&] { return listedShows(0); }, std::chrono::seconds(15))) << listed;

  program.Signal(SIGTERM);
  std::optional<TunnelsProgram::Ended> ended = program.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_EQ(listJson(), notRunning);
  EXPECT_TRUE(fs::is_empty(runsFolder)) << "the file goes with its copy";
}

// A hang-up (the terminal closed, the session ended) stops a run as SIGTERM does: status 0 and
// its runs file taken away.
TEST_F(TunnelsLiveTest, HangUpStopsARunAsTermDoes) {
  RelayServer relay;
  add("web", relay.ControlAddress(), relay.TunnelPort(), "127.0.0.1:1");
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TunnelsProgram program(home, {"run", "web"});
    ASSERT_TRUE(program.Started());
    // The folder may not be there yet on the first pass, and is_empty throws for a missing path,
    // so exists is asked first.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(runsFolder) && !fs::is_empty(runsFolder); },
                        std::chrono::seconds(15)))
        << program.Err();
    program.Signal(signal);
    std::optional<TunnelsProgram::Ended> ended = program.Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_TRUE(fs::is_empty(runsFolder)) << "the file goes with its copy";
  }
}

// The start time /proc gives a process, as the runs files record it.
std::string startTimeOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field, the command name in parentheses, may itself hold spaces and parentheses, so
  // the split starts after the last closing one. The next field is then number 3 and the start
  // time is number 22: 20 reads, of which the last is kept.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  return field;
}

// Gives the pid of a process that has run and been reaped. Without waitpid it would stay a zombie,
// which still has its entry in /proc.
pid_t endedProcess() {
  pid_t pid = -1;
  char truePath[] = "/bin/true";
  char* argv[] = {truePath, nullptr};
  EXPECT_EQ(posix_spawn(&pid, truePath, nullptr, nullptr, argv, environ), 0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(TunnelsLiveTest, OnlyFilesOfLivingCopiesCount) {
  std::string id = add("web", "127.0.0.1:7000", 7001, "127.0.0.1:8080");
  const std::string notRunning = listJson();
  struct Case {
    std::string name;
    pid_t pid;
    std::string stamp;
    bool alive;
  };
  const pid_t self = getpid();
  // The test process itself stands in for a living copy. In the third case its pid is alive but
  // the stamp has one digit more, as 50000 against 5000, so a matching pid alone must not be
  // enough.
  const Case cases[] = {
      {"a living copy", self, startTimeOf(self), true},
      {"a copy that ended", endedProcess(), "1234", false},
      {"a later process with the same id", self, startTimeOf(self) + "0", false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::create_directories(runsFolder);
    fs::path file = runsFolder / ("run-" + std::to_string(testCase.pid) + ".json");
    // The temporary stream closes at the end of the statement, so the file is complete before list
    // starts. 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the time expected below.
    std::ofstream(file) << "{\"pid\": " << testCase.pid << ", \"stamp\": \"" << testCase.stamp
                        << "\", \"runs\": [{\"id\": \"" << id
                        << "\", \"since\": 1700000000, \"visitors_now\": 2, "
                           "\"visitors_total\": 15, \"bytes_to_local\": 1000, "
                           "\"bytes_from_local\": 2000, \"rate_to_local\": 0, "
                           "\"rate_from_local\": 0}]}";
    std::string listed = listJson();
    if (testCase.alive) {
      EXPECT_NE(listed.find(liveMember(testCase.pid, "2023-11-14T22:13:20Z", 2, 15, 1000, 2000)),
                std::string::npos)
          << listed;
      EXPECT_TRUE(fs::exists(file));
    } else {
      EXPECT_EQ(listed, notRunning);
      EXPECT_FALSE(fs::exists(file)) << "removed on the way";
    }
    // The living case leaves its file behind, and the third case has the same pid and so the same
    // file name. Removing a file that is already gone is no error.
    fs::remove(file);
  }
}

}  // namespace
}  // namespace dovetun::testing
