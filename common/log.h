#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace dovetun {

// Writes one diagnostic line to standard error: the local date and time
// ("2006/01/02 15:04:05"), a space and the message. Lines are never interleaved.
void Log(std::string_view message);

// Sends every later line, with its date and time, to sink instead of standard error; an empty
// sink restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Formats the local time as the log line prefix, "YYYY/MM/DD hh:mm:ss".
std::string FormatLogTime(std::time_t time);

}  // namespace dovetun
