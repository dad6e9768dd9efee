/*
 * Checks that appended log text reaches disk as whole lines, stays private to its owner and stays
 * within a size cap. Each test writes through LogFile into a temporary folder of its own and reads
 * the result back from disk. When the cap is reached, the current file becomes a ".1" file beside
 * it, so the tests read the ".1" file first and the current one second to get the lines in order.
 * The last test needs no disk: it checks which ids turn into a file path.
 */
#include "desktop/logs/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/logs/log_folder.h"
#include "tests/desktop/logs/log_test_folder.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

// Masks off the file type, so only the permission bits are compared. A path that cannot be read
// gives 0, which matches neither mode expected below.
unsigned modeOf(const fs::path& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

TEST(LogFileTest, AppendsWholeLinesToAPrivateFileInAFolderItMakes) {
  LogTestFolder folder;
  fs::path path = folder.Path() / "state" / "logs" / "0123456789abcdef.log";
  LogFile log(path);
  log.Append("2026/01/02 10:00:00 first\n");
  log.Append("2026/01/02 10:00:01 second\n2026/01/02 10:00:01 third\n");
  EXPECT_EQ(ReadText(path),
            "2026/01/02 10:00:00 first\n2026/01/02 10:00:01 second\n2026/01/02 10:00:01 third\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);

  // A file removed meanwhile is made again.
  fs::remove(path);
  // The same LogFile is used on purpose: writing on into the removed file would succeed but leave
  // nothing at the path.
  log.Append("after removal\n");
  EXPECT_EQ(ReadText(path), "after removal\n");
}

TEST(LogFileTest, TheCapKeepsOneOlderGenerationOfWholeLines) {
  LogTestFolder folder;
  fs::path path = folder.Path() / "id.log";
  constexpr std::uint64_t kCap = 1000;
  LogFile log(path, kCap);
  std::string all;
  for (int index = 0; index < 500; ++index) {
    std::string line = "visitor line " + std::to_string(index) + "\n";
    log.Append(line);
    all += line;
  }
  std::string current = ReadText(path);
  // += works on a copy of path and adds no separator, giving "id.log.1".
  std::string older = ReadText(fs::path(path) += ".1");
  EXPECT_LE(current.size(), kCap);
  EXPECT_LE(older.size(), kCap);
  // Lines here are at most 17 bytes and 58 of those make 986, so a generation given up only when
  // the next line no longer fits holds more than 970.
  EXPECT_GT(older.size(), kCap - 30);
  // The two generations together are the log's last lines, in order, none cut.
  EXPECT_TRUE(all.ends_with(older + current));
  // ends_with alone would also accept an older generation that begins in the middle of a line.
  EXPECT_TRUE(older.starts_with("visitor line "));
}

TEST(LogFileTest, TwoWritersOfOneFileGiveWholeLines) {
  LogTestFolder folder;
  fs::path path = folder.Path() / "id.log";
  // Two LogFiles, each with a file of its own open, as two copies of the program have.
  constexpr std::uint64_t kCap = 20000;
  // The 4000 lines of 50 to 53 bytes come to about ten times the cap, so each writer has the file
  // renamed by the other while it is still writing.
  LogFile first(path, kCap);
  LogFile second(path, kCap);
  auto writer = [](LogFile& log, char mark) {
    for (int index = 0; index < 2000; ++index) {
      log.Append(std::string(1, mark) + " line " + std::to_string(index) + " " +
                 std::string(40, mark) + "\n");
    }
  };
  std::thread one(writer, std::ref(first), 'a');
  std::thread two(writer, std::ref(second), 'b');
  one.join();
  two.join();
  // \1 demands the line's own first letter 40 times, so a line mixed from both writers does not
  // match.
  const std::regex whole(R"(([ab]) line \d+ \1{40})");
  std::size_t lines = 0;
  for (const fs::path& generation : {fs::path(path) += ".1", path}) {
    std::string text = ReadText(generation);
    EXPECT_LE(text.size(), kCap);
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line); ++lines) {
      ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
  }
  // Keeps the loop above from passing on empty files.
  EXPECT_GT(lines, 100u);
}

TEST(LogFileTest, OnlyIdsThatNameAFileHaveALog) {
  struct Row {
    std::string_view id;
    bool named;
  };
  // A refused id gives an empty path, not an error. Separators, a leading dot, spaces and
  // non-ASCII letters are refused.
  const Row rows[] = {
      {"0123456789abcdef", true}, {"my-id_2", true}, {"", false},  {"../x", false}, {"a/b", false},
      {".hidden", false},         {"a b", false},    {"名", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(!LogFilePath("/logs", row.id).empty(), row.named) << row.id;
  }
  EXPECT_EQ(LogFilePath("/logs", "abc"), fs::path("/logs/abc.log"));
}

}  // namespace
}  // namespace dovetun::testing
