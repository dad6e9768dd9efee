#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace dovetun {

// Queues one diagnostic line for standard error: the local date and time
// ("2006/01/02 15:04:05"), a space and the message. Never blocks on standard error: a writer
// thread of its own writes the lines, whole and in order. When that thread falls behind by more
// than a bounded backlog, new lines are dropped and counted, and the writer then reports
// "log: N lines dropped".
void Log(std::string_view message);

// Waits at most timeout until every queued line has been written; returns whether it has.
bool FlushLog(std::chrono::milliseconds timeout);

// Sends every later line, with its date and time, to sink instead, synchronously on the
// logging thread; an empty sink restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Formats the local time as the log line prefix, "YYYY/MM/DD hh:mm:ss".
std::string FormatLogTime(std::time_t time);

// Returns text received from a relay server as it may be logged: bytes outside printable ASCII
// and backslashes written as \xNN, and after kLoggedTextLength bytes cut short, with "..." and
// the full length in bytes. Printable text up to that length comes back unchanged.
inline constexpr std::size_t kLoggedTextLength = 256;
std::string LoggedText(std::string_view text);

}  // namespace dovetun
