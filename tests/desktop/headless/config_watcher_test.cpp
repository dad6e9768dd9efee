// The configuration file followed through its folder: each kind of change is reported, other
// files of the folder are not.
#include "desktop/headless/config_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace dovetun {
namespace {

namespace fs = std::filesystem;

class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "config-watcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    file = folder / "config.json";
    std::ofstream(file) << "[]";
  }
  void TearDown() override { fs::remove_all(folder); }

  // Waits up to 10 s for the count of reported changes to pass seen; returns the new count.
  int waitPast(int seen) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes > seen; });
    return changes;
  }
  void count() {
    std::lock_guard lock(mu);
    ++changes;
    changed.notify_all();
  }

  fs::path folder, file;
  std::mutex mu;  // guards changes
  std::condition_variable changed;
  int changes = 0;
};

TEST_F(ConfigWatcherTest, ReportsEveryKindOfChangeToTheFileOnly) {
  auto watcher = ConfigWatcher::Start(file, [this] { count(); });
  ASSERT_TRUE(watcher) << watcher.error().Text();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"written in place", [&] { std::ofstream(file) << "[ ]"; }},
      {"renamed into place",
       [&] {
         // Another file of the folder first: only the rename that follows counts.
         std::ofstream(folder / "config.json.tmp") << "[  ]";
         fs::rename(folder / "config.json.tmp", file);
       }},
      {"made unreadable", [&] { fs::permissions(file, fs::perms::none); }},
      {"deleted", [&] { fs::remove(file); }},
      {"created", [&] { std::ofstream(file) << "[]"; }},
      {"renamed away", [&] { fs::rename(file, folder / "config.json.old"); }},
  };
  int seen = 0;
  for (const Case& c : cases) {
    c.change();
    int now = waitPast(seen);
    EXPECT_EQ(now, seen + 1) << c.what;
    seen = now;
  }
}

TEST_F(ConfigWatcherTest, AFolderThatIsNotThereFails) {
  auto watcher = ConfigWatcher::Start(folder / "gone" / "config.json", [] {});
  ASSERT_FALSE(watcher);
  EXPECT_TRUE(watcher.error().Text().starts_with("watching " + (folder / "gone").string() + ": "))
      << watcher.error().Text();
}

}  // namespace
}  // namespace dovetun
