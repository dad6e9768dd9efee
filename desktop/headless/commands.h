#pragma once

#include <span>
#include <string>

namespace dovetun {

// The program's exit statuses.
inline constexpr int kExitDone = 0;     // also: a run stopped by a signal
inline constexpr int kExitFailed = 1;   // the command could not be done, or every run failed
inline constexpr int kExitMisused = 2;  // bad arguments, or a name that fits no configuration

// Runs the command that arguments (without the program's name) give, writing its output to
// standard output and its errors to standard error; returns the exit status.
int RunCommandLine(std::span<const std::string> arguments);

}  // namespace dovetun
