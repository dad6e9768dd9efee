#pragma once

#include "common/context.h"

namespace dovetun {

// Returns a context that ends when the user or the system asks the program to stop: SIGINT or
// SIGTERM, on Windows Ctrl+C, Ctrl+Break or the console's closing. Call it once, early (on POSIX
// it installs the handlers of both signals, whichever thread they reach).
ContextPtr StopOnSignal();

// Ignores SIGPIPE in the whole process, so that a reader of standard error that goes away
// (run 2>&1 | head) makes writes fail instead of ending the program unstopped. Call it first.
void IgnoreBrokenPipes();

}  // namespace dovetun
