#pragma once

#include "common/context.h"

namespace dovetun {

// Returns a context that ends when the user or the system asks the program to stop: SIGINT,
// SIGTERM or SIGHUP, on Windows Ctrl+C, Ctrl+Break or the console's closing. Call it once,
// before the program starts any other thread (on POSIX the signals are blocked here and every
// later thread inherits that, so only one waiting thread takes them).
ContextPtr StopOnSignal();

// Ignores SIGPIPE in the whole process, so that a reader of standard error that goes away
// (run 2>&1 | head) makes writes fail instead of ending the program unstopped. Call it first.
void IgnoreBrokenPipes();

}  // namespace dovetun
