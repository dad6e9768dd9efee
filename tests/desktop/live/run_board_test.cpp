// The run board publishes this copy's runs in a file of its own, with rates from its samples,
// and takes the file away when nothing runs or the board ends.
#include "desktop/live/run_board.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/live/process_stamp.h"
#include "desktop/live/runs_file.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "run-board-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = fs::path(pattern) / "dovetun-client";
    file = folder / ("run-" + std::to_string(CurrentProcessId()) + ".json");
  }
  void TearDown() override { fs::remove_all(folder.parent_path()); }

  void set(std::map<std::string, RunFigures> now) {
    std::lock_guard lock(mu);
    figures = std::move(now);
  }
  RunBoard::Source source() {
    return [this] {
      std::lock_guard lock(mu);
      return figures;
    };
  }

  // Waits (bounded) until the file holds what check accepts.
  bool fileShows(const std::function<bool(const RunsFile&)>& check) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = ReadWholeFile(file)) {
        if (auto parsed = ParseRunsFile(*text); parsed && check(*parsed)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path folder;
  fs::path file;
  std::mutex mu;
  std::map<std::string, RunFigures> figures;
};

TEST_F(RunBoardTest, PublishesTheRunsWithTheirRatesAndRemovesTheFile) {
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  RunFigures web{.registeredAt = since,
                 .visitors = {.visitorsNow = 1, .visitorsTotal = 3, .bytesToLocal = 100}};
  set({{"web", web}});
  {
    RunBoard board(folder, source());
    ASSERT_TRUE(fileShows([&](const RunsFile& published) {
      return published.runs.contains("web") && published.runs.at("web").visitors == web.visitors;
    }));
    auto published = ParseRunsFile(*ReadWholeFile(file));
    EXPECT_EQ(published->pid, CurrentProcessId());
    EXPECT_EQ(published->stamp, ProcessStamp(CurrentProcessId()));
    EXPECT_EQ(published->runs.at("web").since, since);
    EXPECT_TRUE(OtherRuns(folder).empty()) << "a copy does not see its own file as another's";

    // A run that moves bytes gets a rate from two samples; the copy itself asks Own.
    web.visitors.bytesToLocal += 4'000'000;
    set({{"web", web}});
    ASSERT_TRUE(fileShows([&](const RunsFile& published) {
      return published.runs.at("web").visitors == web.visitors;
    }));
    LiveRun own = board.Own().at("web");
    EXPECT_GT(own.rateToLocal, 0u);
    EXPECT_LE(own.rateToLocal, 4'000'000u) << "spread over the period";
    EXPECT_EQ(own.rateFromLocal, 0u);

    set({});
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(file)) << "nothing runs, nothing published";
    set({{"web", web}});
    ASSERT_TRUE(fileShows([](const RunsFile& published) { return !published.runs.empty(); }));
  }
  EXPECT_FALSE(fs::exists(file)) << "removed when the board ends";
}

// A file is rewritten only when what it says changed: an idle run costs no writes.
TEST_F(RunBoardTest, LeavesTheFileAloneWhileNothingChanges) {
  RunFigures web{.registeredAt = {}, .visitors = {.visitorsTotal = 3, .bytesToLocal = 100}};
  set({{"web", web}});
  RunBoard board(folder, source());
  ASSERT_TRUE(fileShows([](const RunsFile& published) { return published.runs.contains("web"); }));
  // A file is replaced whole on every write, so the name comes to another inode each time.
  auto inode = [&] {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  const ino_t first = inode();
  std::this_thread::sleep_for(RunBoard::kPeriod * 2 + 500ms);
  EXPECT_EQ(inode(), first) << "rewritten with the same figures";

  web.visitors.visitorsTotal = 4;
  set({{"web", web}});
  ASSERT_TRUE(fileShows([&](const RunsFile& published) {
    return published.runs.at("web").visitors == web.visitors;
  }));
  EXPECT_NE(inode(), first) << "a change is published";

  fs::remove(file);
  ASSERT_TRUE(fileShows([](const RunsFile& published) { return published.runs.contains("web"); }))
      << "a file taken away is written again";
}

TEST_F(RunBoardTest, WithoutAFolderOnlyOwnIsServed) {
  set({{"web", RunFigures{}}});
  RunBoard board({}, source());
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (board.Own().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(board.Own().contains("web"));
  EXPECT_TRUE(OtherRuns({}).empty());
}

TEST(Rfc3339Test, GivesUtcToTheSecond) {
  using std::chrono::system_clock;
  EXPECT_EQ(Rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(Rfc3339(system_clock::time_point(std::chrono::seconds(951782400))),
            "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace dovetun
