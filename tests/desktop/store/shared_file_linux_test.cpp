// One configuration file shared by several stores: other copies of the program, and the user's
// text editor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "desktop/store/config_manager.h"
#include "desktop/store/file_lock.h"
#include "store_test_support.h"

namespace dovetun {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class SharedFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.Path() / "config.json"; }

  static Result<> add(ConfigManager& store, const std::string& id) {
    return store.Change([&]() -> Result<> {
      store.AddConfig(testing::StoppedRecord(id));
      return {};
    });
  }

  static std::vector<std::string> ids(const std::vector<ProxyConfig>& configs) {
    std::vector<std::string> result;
    for (const ProxyConfig& config : configs) result.push_back(config.ID);
    return result;
  }

  std::vector<std::string> idsOnDisk() const {
    ConfigManager reader(file().string());
    EXPECT_TRUE(reader.Load());
    return ids(reader.Configs);
  }

  testing::TempFolder folder;
  testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", (folder.Path() / "data").string()};
  testing::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(SharedFileTest, TwoStoresKeepEachOthersChanges) {
  ConfigManager first(file().string());
  ConfigManager second(file().string());
  ASSERT_TRUE(first.Load());
  ASSERT_TRUE(second.Load());

  ASSERT_TRUE(add(first, "a"));
  EXPECT_FALSE(first.FileChanged()) << "its own save is no change";
  EXPECT_TRUE(second.FileChanged());
  ASSERT_TRUE(add(second, "b"));
  EXPECT_EQ(ids(second.Configs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(first.FileChanged());
  ASSERT_TRUE(first.Reload());
  EXPECT_EQ(ids(first.Configs), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(first.FileChanged());

  // A deletion in one reaches the other's next change.
  ASSERT_TRUE(first.Change([&]() -> Result<> {
    first.DeleteConfig("a");
    return {};
  }));
  ASSERT_TRUE(second.Change([&]() -> Result<> {
    second.SetAutoStart("b", true);
    return {};
  }));
  EXPECT_EQ(idsOnDisk(), std::vector<std::string>{"b"});
}

// A change that fails, or whose save fails, leaves the list as it was and the file untouched.
TEST_F(SharedFileTest, FailedChangeLeavesTheListAsItWas) {
  ConfigManager store(file().string());
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(add(store, "a"));
  std::string before = ReadFile(file());

  Result<> refused = store.Change([&]() -> Result<> {
    store.DeleteConfig("a");
    return Fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no");
  EXPECT_EQ(ids(store.Configs), std::vector<std::string>{"a"});

  // Another copy holds the lock file for longer than a change waits.
  {
    auto held = FileLock::Acquire(file().string() + ".lock", std::chrono::seconds(1));
    ASSERT_TRUE(held);
    Result<> blocked = add(store, "b");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Text(),
              "lock " + file().string() + ".lock: held by another copy of the program");
  }
  EXPECT_EQ(ids(store.Configs), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFile(file()), before);
}

// The user edits the file by hand between two changes of a running copy.
TEST_F(SharedFileTest, HandEditSurvivesTheNextChange) {
  ConfigManager store(file().string());
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(add(store, "a"));
  std::string text = ReadFile(file());
  // Same size, same moment: only the content tells.
  text.replace(text.find("\"a\""), 3, "\"z\"");
  WriteFile(file(), text);

  EXPECT_TRUE(store.FileChanged());
  ASSERT_TRUE(add(store, "b"));
  EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"z", "b"}));

  // An edit that breaks the file is kept aside, as at start-up, before the next save.
  WriteFile(file(), "[{\"id\": \"broken\"");
  ASSERT_TRUE(add(store, "c"));
  EXPECT_EQ(ReadFile(file().string() + ".bad"), "[{\"id\": \"broken\"");
  EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"z", "b", "c"}));
}

// Two processes add 50 records each, at the same time: none is lost.
TEST_F(SharedFileTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (char process : {'p', 'q'}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ConfigManager store(file().string());
      (void)store.Load();
      int failures = 0;
      for (int index = 0; index < kEach; ++index) {
        if (!add(store, std::string(1, process) + std::to_string(index))) ++failures;
      }
      _exit(failures);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed adds: " << status;
  }
  std::vector<std::string> onDisk = idsOnDisk();
  EXPECT_EQ(onDisk.size(), 2u * kEach);
  EXPECT_EQ(std::set<std::string>(onDisk.begin(), onDisk.end()).size(), 2u * kEach);
}

}  // namespace
}  // namespace dovetun
