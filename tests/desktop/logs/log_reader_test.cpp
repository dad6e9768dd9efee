/*
 * Checks reading a log in both directions from a cursor, in pieces of limited size. ReadLogBefore
 * walks back from the end by taking each piece's start as the next cursor, while ReadLogAfter
 * follows new text by taking each piece's end. LogFile writes the logs, with small caps, so that
 * the text can be spread over the current file and the older ".1" one. Both calls return an edge
 * flag, but it means the start of the log going back and skipped lines going forward.
 */
#include "desktop/logs/log_reader.h"

#include <gtest/gtest.h>

#include "desktop/logs/log_file.h"
#include "tests/desktop/logs/log_test_folder.h"

namespace dovetun::testing {
namespace {

namespace fs = std::filesystem;

std::string lines(int from, int to) {
  std::string text;
  for (int index = from; index < to; ++index) text += "line " + std::to_string(index) + "\n";
  return text;
}

TEST(LogReaderTest, ReadsTheTailThenOlderLinesIntoTheOlderGeneration) {
  LogTestFolder folder;
  fs::path path = folder.Path() / "id.log";
  LogFile log(path, 200);
  for (int index = 0; index < 40; ++index) log.Append(lines(index, index + 1));

  // Going back 50 bytes at a time gives every kept line once, in order, up to the start.
  std::string gathered;
  std::optional<LogCursor> before;
  // The bound ends the loop even if edge is never set. A 50-byte piece has room for six 8-byte
  // lines, so the 310 bytes written need far fewer than 20 reads.
  for (int reads = 0; reads < 20; ++reads) {
    Result<LogPiece> piece = ReadLogBefore(path, before, 50);
    ASSERT_TRUE(piece) << piece.error().Text();
    EXPECT_LE(piece->text.size(), 50u);
    // Each piece is older than the ones before it, so it goes in front.
    gathered = piece->text + gathered;
    if (piece->edge) break;
    before = piece->start;
  }
  std::string kept = ReadText(fs::path(path) += ".1") + ReadText(path);
  EXPECT_EQ(gathered, kept);
  EXPECT_TRUE(lines(0, 40).ends_with(kept));
  EXPECT_TRUE(kept.ends_with("line 39\n"));
}

TEST(LogReaderTest, FollowsAcrossANewGenerationAndLeavesAPartLineForLater) {
  LogTestFolder folder;
  fs::path path = folder.Path() / "id.log";
  LogFile log(path, 100);
  log.Append(lines(0, 3));
  Result<LogPiece> tail = ReadLogBefore(path, std::nullopt, 1000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, lines(0, 3));

  // Enough lines for the file to be renamed once: nothing is lost or repeated.
  for (int index = 3; index < 12; ++index) log.Append(lines(index, index + 1));
  Result<LogPiece> next = ReadLogAfter(path, tail->end, 1000);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->text, lines(3, 12));
  EXPECT_FALSE(next->edge);

  log.Append("a line being wri");
  Result<LogPiece> partial = ReadLogAfter(path, next->end, 1000);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "");
  log.Append("tten\n");
  // Reading from partial->end must give the line from its first letter, so the earlier read may
  // not move its end past the unfinished bytes.
  Result<LogPiece> whole = ReadLogAfter(path, partial->end, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "a line being written\n");

  // More than maxBytes came: the last lines, flagged.
  LogCursor before = whole->end;
  log.Append(lines(20, 24));
  Result<LogPiece> cut = ReadLogAfter(path, before, 16);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, lines(22, 24));
  EXPECT_TRUE(cut->edge);
}

TEST(LogReaderTest, AMissingLogIsEmptyAndCursorsReadBack) {
  LogTestFolder folder;
  // A log that was never written is no error: it reads as empty, with its start already reached.
  Result<LogPiece> piece = ReadLogBefore(folder.Path() / "none.log", std::nullopt, 100);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->text, "");
  EXPECT_TRUE(piece->edge);

  EXPECT_EQ(LogCursor::Parse("12:34"), (LogCursor{12, 34}));
  // 1 << 63 does not fit a signed 64-bit number, so this fails if the first part is parsed as
  // signed.
  EXPECT_EQ(LogCursor::Parse(LogCursor{1ull << 63, 7}.Text()), (LogCursor{1ull << 63, 7}));
  for (const char* text : {"", "12", ":3", "1:", "a:1", "1:2:3", "-1:2"}) {
    EXPECT_FALSE(LogCursor::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace dovetun::testing
