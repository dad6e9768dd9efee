// The configuration file followed on Windows, by a look every second: a save in place, one
// renamed into place, a delete and a new file are each reported; another file is not.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "desktop/headless/config_watcher.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

TEST(ConfigWatcherWindowsTest, ReportsEachChangeToTheFileOnly) {
  TestFolder test;
  const std::filesystem::path file = test.Path() / "config.json";
  std::ofstream(file) << "[]";
  std::mutex mu;  // guards changes
  std::condition_variable changed;
  int changes = 0;
  auto watcher = ConfigWatcher::Start(file, [&] {
    std::lock_guard lock(mu);
    ++changes;
    changed.notify_all();
  });
  ASSERT_TRUE(watcher) << watcher.error().Text();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::filesystem::path other = test.Path() / "config.json.tmp";
  const Case cases[] = {
      {"written in place", [&] { std::ofstream(file) << "[ ]"; }},
      {"renamed into place",
       [&] {
         std::ofstream(other) << "[    ]";
         ASSERT_TRUE(MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
       }},
      {"deleted", [&] { std::filesystem::remove(file); }},
      {"created", [&] { std::ofstream(file) << "[]"; }},
  };
  int seen = 0;
  for (const Case& c : cases) {
    c.change();
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes > seen; });
    EXPECT_EQ(changes, seen + 1) << c.what;
    seen = changes;
  }
}

}  // namespace
}  // namespace dovetun
