// A configuration's log file with the Windows file layer: appends, the older generation while
// another writer holds the file open, two writers of whole lines, and the reader after them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/logs/log_file.h"
#include "desktop/logs/log_reader.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LogFileWinTest, TwoWritersKeepWholeLinesAndTheOlderGeneration) {
  TestFolder folder;
  std::filesystem::path path = folder.Path() / L"logs" / L"id.log";
  constexpr std::uint64_t kCap = 4000;
  LogFile first(path, kCap);
  LogFile second(path, kCap);
  auto writer = [](LogFile& log, char mark) {
    for (int index = 0; index < 300; ++index) {
      log.Append(std::string(1, mark) + " line " + std::string(30, mark) + "\n");
    }
  };
  std::thread one(writer, std::ref(first), 'a');
  std::thread two(writer, std::ref(second), 'b');
  one.join();
  two.join();

  std::filesystem::path older = path;
  older += ".1";
  ASSERT_TRUE(std::filesystem::exists(older));
  std::string kept = readText(older) + readText(path);
  EXPECT_LE(readText(older).size(), kCap);
  EXPECT_LE(readText(path).size(), kCap);
  std::istringstream lines(kept);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line == "a line " + std::string(30, 'a') ||
                line == "b line " + std::string(30, 'b'))
        << line;
  }

  // The reader goes back through both generations.
  std::string gathered;
  std::optional<LogCursor> before;
  for (int reads = 0; reads < 100; ++reads) {
    Result<LogPiece> piece = ReadLogBefore(path, before, 1000);
    ASSERT_TRUE(piece) << piece.error().Text();
    gathered = piece->text + gathered;
    if (piece->edge) break;
    before = piece->start;
  }
  EXPECT_EQ(gathered, kept);
}

}  // namespace
}  // namespace dovetun
