// A signal that ends the program during a save leaves no temporary file with the configurations
// (and their keys) behind; those that ended processes left are removed at the next save.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "desktop/store/config_manager.h"
#include "store_test_support.h"

namespace {

// While set, fsync tells the test through the pipe and then waits for a signal: a save held up
// with its temporary file written.
std::atomic<bool> holdSync{false};
int syncReached = -1;

}  // namespace

// Takes the place of the C library's fsync in this test program, the store's calls included.
extern "C" int fsync(int descriptor) {
  if (holdSync.load()) {
    char byte = 1;
    if (write(syncReached, &byte, 1) == 1) {
      for (;;) pause();
    }
  }
  return static_cast<int>(syscall(SYS_fsync, descriptor));
}

namespace dovetun {
namespace {

// The names in folder but the lock file's.
std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".lock") names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(SaveSignalTest, ASignalDuringASaveLeavesNoTemporaryFile) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    testing::TempFolder folder;
    const std::filesystem::path file = folder.Path() / "config.json";
    const std::string old = R"([{"id":"old"}])";
    testing::WriteFile(file, old);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeEnds[0]);
      syncReached = pipeEnds[1];
      holdSync = true;
      ConfigManager store(file.string());
      (void)store.Load();
      store.AddConfig(testing::StoppedRecord("new"));
      _exit(store.Save() ? 0 : 1);
    }
    close(pipeEnds[1]);
    pollfd reached{.fd = pipeEnds[0], .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&reached, 1, 10'000), 1) << "the save did not reach fsync";
    close(pipeEnds[0]);

    std::set<std::string> during = entries(folder.Path());
    ASSERT_EQ(during.size(), 2u);
    const std::string temporary = *during.rbegin();
    EXPECT_TRUE(temporary.starts_with("config.json.tmp-" + std::to_string(child) + "-"))
        << temporary;
    struct stat status;
    ASSERT_EQ(stat((folder.Path() / temporary).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "private while it is written";

    ASSERT_EQ(kill(child, signal), 0);
    int ended = 0;
    ASSERT_EQ(waitpid(child, &ended, 0), child);
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == signal) << "ends as the signal would";
    EXPECT_EQ(entries(folder.Path()), std::set<std::string>{"config.json"});
    EXPECT_EQ(testing::ReadFile(file), old);
  }
}

TEST(SaveSignalTest, TemporaryFilesOfEndedProcessesGoAtTheNextSave) {
  testing::TempFolder folder;
  const std::filesystem::path file = folder.Path() / "config.json";
  const std::string ended = "config.json.tmp-999999999-1";  // above any process id given
  const std::string living = "config.json.tmp-1-2";
  const std::string own = "config.json.tmp-" + std::to_string(getpid()) + "-3";
  const std::string unknown = "config.json.tmp-Ab12Cd";
  for (const std::string& name : {ended, living, own, unknown}) {
    testing::WriteFile(folder.Path() / name, "[]");
  }
  ConfigManager store(file.string());
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(entries(folder.Path()), (std::set<std::string>{"config.json", living, own, unknown}));
}

}  // namespace
}  // namespace dovetun
