#pragma once

#include <functional>
#include <string_view>

#include "common/context.h"

namespace dovetun {

// Returns a context that ends when the user or the system asks the program to stop: SIGINT,
// SIGTERM or SIGHUP (a hang-up, while no reload hook is set), on Windows Ctrl+C, Ctrl+Break, the
// console's closing, or the end of the session (logoff or shutdown, heard by a hidden window).
// Call it once, early (on POSIX it installs the handlers of the three signals, whichever thread
// they reach).
ContextPtr StopOnSignal();

// Has hook called, on the signal thread, at each SIGHUP (on Windows never) instead of stopping;
// nullptr takes it away, and a SIGHUP stops again.
void OnReloadSignal(std::function<void()> hook);

// Returns the ways to stop that StopOnSignal hears, in the system's own words, for the help.
std::string_view StopWords();

// Ignores SIGPIPE in the whole process, so that a reader of standard error that goes away
// (run 2>&1 | head) makes writes fail instead of ending the program unstopped. Call it first.
void IgnoreBrokenPipes();

}  // namespace dovetun
