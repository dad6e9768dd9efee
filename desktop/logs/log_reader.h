#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace dovetun {

// A place in a configuration's log: a file (by its identity, see FileIdentity) and a byte
// offset in it. Its text form is "<identity>:<offset>" in decimal.
struct LogCursor {
  std::uint64_t file = 0;
  std::uint64_t offset = 0;

  std::string Text() const;
  // Reads the text form; none for anything else.
  static std::optional<LogCursor> Parse(std::string_view text);
  bool operator==(const LogCursor&) const = default;
};

// Whole lines of a log, and where they begin and end.
struct LogPiece {
  std::string text;  // whole lines, each ending with a line feed; may be empty
  LogCursor start;   // where text begins
  LogCursor end;     // just after text
  // ReadLogBefore: nothing older is kept. ReadLogAfter: lines between after and text were left
  // out, since more came than maxBytes.
  bool edge = false;
};

// Reads a log kept as LogFile keeps it (path and "<path>.1") as one stream: the older
// generation, then the current file. Missing files read as empty; a file that cannot be read
// fails with the read's error.

// Returns the last whole lines before before (none: the log's end), at most maxBytes of them
// (at least one line, however long, when there is one); edge when they reach the log's start.
// A cursor into a file the log no longer keeps gives nothing, with edge.
Result<LogPiece> ReadLogBefore(const std::filesystem::path& path, std::optional<LogCursor> before,
                               std::size_t maxBytes);

// Returns the whole lines written after after, up to the last line feed, at most maxBytes: when
// more came, the last of them, with edge. Lines written after the current file was renamed to
// the older generation are found in both; a cursor into a file the log no longer keeps starts at
// the older generation's start (with edge). A cut-off last line (being written) is left for the
// next read.
Result<LogPiece> ReadLogAfter(const std::filesystem::path& path, LogCursor after,
                              std::size_t maxBytes);

}  // namespace dovetun
