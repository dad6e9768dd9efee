// Runs out of open files on purpose, so these tests run in the plain build only: once no
// descriptor is free, a sanitizer's own pipe fails and its reports mislead.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "common/descriptors.h"
#include "common/join_conns.h"
#include "test_relay_server/relay_server.h"
#include "tests/common/wire_fixture.h"

namespace dovetun::testing {
namespace {

long openFilesOf(const std::string& process) {
  DIR* directory = ::opendir(("/proc/" + process + "/fd").c_str());
  if (!directory) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count;
}

// Takes every free descriptor of the process, under a limit lowered to a little above what is
// open now; gives them back and restores the limit when destroyed.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(openFilesOf("self") + 16);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int taken = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (taken < 0) break;
      held.push_back(taken);
    }
  }
  ~AllDescriptorsTaken() {
    for (int descriptor : held) ::close(descriptor);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  bool NoneFree() const { return !held.empty() && ::fcntl(0, F_DUPFD_CLOEXEC, 0) < 0; }

 private:
  rlimit saved{};
  std::vector<int> held;
};

TEST(ExhaustionTest, RaisesTheSoftLimitOnOpenFilesToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseOpenFileLimit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Busy pairs whose splices can get no pipe go on through a plain copy.
TEST(ExhaustionTest, SplicesGoOnWithoutPipes) {
  auto pairs = MakePairs(4);
  ASSERT_EQ(pairs.size(), 4u);
  std::vector<std::future<void>> splices;
  for (std::size_t index = 0; index < 4; index += 2) {
    splices.push_back(asio::co_spawn(pairs[index].conn->Executor(),
                                     JoinConns(pairs[index].conn, pairs[index + 1].conn),
                                     asio::use_future));
  }
  {
    AllDescriptorsTaken full;
    ASSERT_TRUE(full.NoneFree());
    std::string bytes(1 << 20, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = char(index % 251);
    for (std::size_t index = 0; index < 4; index += 2) {
      TestConn& one = pairs[index].peer;
      TestConn& other = pairs[index + 1].peer;
      auto there = std::async(std::launch::async, [&] { return one.Write(bytes); });
      auto back = std::async(std::launch::async, [&] { return other.Write(bytes); });
      auto readBack = std::async(std::launch::async, [&] { return one.ReadExactly(bytes.size()); });
      EXPECT_EQ(other.ReadExactly(bytes.size()), bytes);
      EXPECT_EQ(readBack.get(), bytes);
      EXPECT_TRUE(there.get());
      EXPECT_TRUE(back.get());
    }
  }
  for (auto& splice : splices) {
    EXPECT_EQ(splice.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  for (auto& pair : pairs) StreamConn::CloseFromAnyThread(pair.conn);
  for (auto& splice : splices) EXPECT_EQ(splice.wait_for(kWait), std::future_status::ready);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The tunnel driver, started under a limit of 256 open files (or the one given), with its log in
// a file.
class DriverUnderLimit {
 public:
  static constexpr long kLimit = 256;

  DriverUnderLimit(const RelayServer& relay, unsigned short localPort, long openFiles = kLimit) {
    char path[] = "/tmp/dovetun-driver-log-XXXXXX";
    int logFile = ::mkstemp(path);
    logPath = path;
    std::string serverAddr = relay.ControlAddress();
    std::string tunnelAddr = std::to_string(relay.TunnelPort());
    std::string localAddr = "127.0.0.1:" + std::to_string(localPort);
    const char* arguments[] = {TUNNEL_DRIVER,
                               "--server-addr",
                               serverAddr.c_str(),
                               "--tunnel-addr",
                               tunnelAddr.c_str(),
                               "--local-addr",
                               localAddr.c_str(),
                               "--subdomain",
                               "demo",
                               "--proto",
                               "tcp",
                               nullptr};
    pid = ::fork();
    if (pid == 0) {
      rlimit limit{static_cast<rlim_t>(openFiles), static_cast<rlim_t>(openFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::dup2(logFile, 2);
      ::execv(TUNNEL_DRIVER, const_cast<char* const*>(arguments));
      ::_exit(127);
    }
    ::close(logFile);
  }
  ~DriverUnderLimit() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unlink(logPath.c_str());
  }

  std::string Log() { return readFile(logPath); }
  bool WaitForLog(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 2 * kWait;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (Log().find(text) != std::string::npos) return true;
    }
    return false;
  }
  long OpenFiles() { return openFilesOf(std::to_string(pid)); }

 private:
  pid_t pid = -1;
  std::string logPath;
};

// A server that announces far more visitors than there are descriptors, and holds every
// tunnel: the requests beyond the reserve are refused, and the program keeps its reserve.
TEST(ExhaustionTest, AFloodOfRequestsLeavesTheProgramItsReserve) {
  EchoServer local;
  RelayServer relay;
  DriverUnderLimit driver(relay, local.TcpPort());
  ASSERT_TRUE(relay.WaitRegistration(kWait));
  ASSERT_TRUE(driver.WaitForLog("waiting for connections..."));
  relay.Flood(400, "flood-");
  EXPECT_TRUE(
      driver.WaitForLog("refused new conn request, connID=flood-399: too many open "
                        "files ("))
      << driver.Log().substr(0, 4000);
  // The admitted requests settle: their tunnels are held and relayed to the local service.
  long most = 0;
  for (int sample = 0; sample < 50; ++sample) {
    most = std::max(most, driver.OpenFiles());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(relay.TunnelCount(), 10);
  EXPECT_LE(most, DriverUnderLimit::kLimit - 32);
  EXPECT_EQ(driver.Log().find("Too many open files"), std::string::npos);
}

// Under a low limit the program still keeps a reserve, but leaves room to serve.
TEST(ExhaustionTest, ALowLimitStillServes) {
  EchoServer local;
  RelayServer relay;
  DriverUnderLimit driver(relay, local.TcpPort(), 64);
  ASSERT_TRUE(relay.WaitRegistration(kWait));
  ASSERT_TRUE(driver.WaitForLog("waiting for connections..."));
  relay.Flood(4, "few-");
  bool served = false;
  for (auto end = std::chrono::steady_clock::now() + 2 * kWait;
       !served && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    served = relay.TunnelCount() == 4;
  }
  EXPECT_TRUE(served) << relay.TunnelCount() << " tunnels\n" << driver.Log().substr(0, 4000);
  EXPECT_EQ(driver.Log().find("refused new conn request"), std::string::npos) << driver.Log();
}

}  // namespace
}  // namespace dovetun::testing
