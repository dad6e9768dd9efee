// The run board publishes this copy's runs in a file of its own, with rates from its samples,
// and takes the file away when nothing runs or the board ends.
#include "desktop/live/run_board.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "desktop/live/process_stamp.h"
#include "desktop/live/runs_file.h"
#include "desktop/live/runs_folder.h"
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

// A link planted under the runs file's name is replaced by the file; what it names stays as it was.
TEST_F(RunBoardTest, APlantedLinkIsReplacedNotFollowed) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path victim = folder.parent_path() / "notes.txt";
  std::ofstream(victim) << "my notes";
  fs::create_symlink(victim, file);
  set({{"web", RunFigures{}}});
  {
    RunBoard board(folder, source());
    ASSERT_TRUE(
        fileShows([](const RunsFile& published) { return published.runs.contains("web"); }));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(*ReadWholeFile(victim), "my notes");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << "no temporary file stays";
}

// Lines logged while it lives.
class LogLines {
 public:
  LogLines() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      added.notify_all();
    });
  }
  ~LogLines() { SetLogSink({}); }
  // Waits (bounded) for a line that holds text.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu);
    return added.wait_for(lock, 15s, [&] {
      return std::ranges::any_of(
          lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }

 private:
  std::mutex mu;
  std::condition_variable added;
  std::vector<std::string> lines;
};

// A runs folder that other users could write into is refused: nothing is published there or read
// from it, and the reason is logged.
TEST_F(RunBoardTest, ARunsFolderOthersCouldWriteIntoIsRefused) {
  struct Case {
    std::string name;
    fs::perms mode;
    bool otherOwner;
    std::string reason;
  };
  const Case cases[] = {
      {"open to all", fs::perms::all, false, "writable by group or others"},
      {"writable by the group", fs::perms::owner_all | fs::perms::group_all, false,
       "writable by group or others"},
      {"another user's", fs::perms::owner_all, true, "not this user's own"},
  };
  set({{"web", RunFigures{}}});
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (testCase.otherOwner && geteuid() != 0) continue;  // only root can give a folder away
    fs::create_directories(folder);
    fs::permissions(folder, testCase.mode);
    if (testCase.otherOwner) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    // A file that a living copy (the parent) would publish, planted by the folder's other writer.
    const std::int64_t parent = getppid();
    std::ofstream(folder / ("run-" + std::to_string(parent) + ".json"))
        << FormatRunsFile({.pid = parent,
                           .stamp = ProcessStamp(parent),
                           .pidNamespace = PidNamespace(),
                           .runs = {{"x", LiveRun{}}}});
    {
      LogLines log;
      RunBoard board(folder, source());
      EXPECT_TRUE(
          log.WaitFor("publish runs: runs folder " + folder.string() + ": " + testCase.reason));
      EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_TRUE(OtherRuns(folder).empty());
    EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), testCase.mode)
        << "left as it was";
    fs::remove_all(folder);
  }
}

// Files named like runs files of a living copy that are none, or that this copy cannot check, are
// passed over without being read whole and kept; a large one of a copy that has ended is removed.
TEST_F(RunBoardTest, OtherRunsPassesOverWhatIsNoRunsFile) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const std::int64_t parent = getppid();
  const std::int64_t ended = 999'999'999;  // above any process id the kernel gives
  const LiveRun run{
      .pid = parent,
      .since = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
      .visitors = {}};
  const std::string valid = FormatRunsFile({.pid = parent,
                                            .stamp = ProcessStamp(parent),
                                            .pidNamespace = PidNamespace(),
                                            .runs = {{"web", run}}});
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string name;
    std::int64_t pid;  // as named
    std::string text;
    bool listed;
    bool kept;
  };
  const Case cases[] = {
      {"a runs file", parent, valid, true, true},
      {"60 MB of valid JSON", parent, valid + std::string(60 << 20, ' '), false, true},
      {"60 MB of a copy that ended", ended, valid + std::string(60 << 20, ' '), false, false},
      {"a time past the clock's range", parent, replaced("1700000000", "9223372036854775807"),
       false, true},
      {"a time before 1970", parent, replaced("1700000000", "-1"), false, true},
      {"a copy in another pid namespace", 1,
       replaced("\"pid_namespace\": \"" + PidNamespace() + "\"", "\"pid_namespace\": \"pid:[1]\""),
       false, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const fs::path named = folder / ("run-" + std::to_string(testCase.pid) + ".json");
    std::ofstream(named) << testCase.text;
    LiveRuns listed = OtherRuns(folder);
    EXPECT_EQ(listed.contains("web"), testCase.listed);
    if (testCase.listed) {
      EXPECT_EQ(listed.at("web"), run);
    }
    EXPECT_EQ(fs::exists(named), testCase.kept);
    fs::remove(named);
  }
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
