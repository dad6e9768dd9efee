#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dovetun {

// Queues one diagnostic line for standard error: the local date and time
// ("2006/01/02 15:04:05"), a space and the message. Never blocks on standard error: a writer
// thread of its own writes the lines, whole and in order. When that thread falls behind by more
// than a bounded backlog, new lines are dropped and counted, and the writer then reports
// "log: N lines dropped".
void Log(std::string_view message);

// Where the lines of one run go besides standard error (a file of its configuration).
class LogCopy {
 public:
  virtual ~LogCopy() = default;
  // Takes one or more whole lines, each with its date, time and line feed, in the order they
  // were logged. Called on the log's writer thread only, after they went to standard error.
  virtual void Append(std::string_view lines) = 0;
};
using LogCopyPtr = std::shared_ptr<LogCopy>;

// As Log; the line also goes to copy, unless copy is null. A line dropped from a backlog is
// dropped for copy too.
void Log(std::string_view message, const LogCopyPtr& copy);

// Waits at most timeout until every queued line has been written; returns whether it has.
bool FlushLog(std::chrono::milliseconds timeout);

// Sends every later line, with its date and time, to sink instead, synchronously on the
// logging thread (a line's copy then gets it there too); an empty sink restores standard error.
// For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Formats the local time as the log line prefix, "YYYY/MM/DD hh:mm:ss".
std::string FormatLogTime(std::time_t time);

// Returns text received from a relay server as it may be logged: bytes outside printable ASCII
// and backslashes written as \xNN, and after kLoggedTextLength bytes cut short, with "..." and
// the full length in bytes. Printable text up to that length comes back unchanged.
inline constexpr std::size_t kLoggedTextLength = 256;
std::string LoggedText(std::string_view text);

}  // namespace dovetun
