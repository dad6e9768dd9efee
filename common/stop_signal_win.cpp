#include "common/stop_signal.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace dovetun {
namespace {

ContextPtr* stopContext = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      (*stopContext)->Cancel();
      // Windows ends the process when the handler returns from a close event: give the program
      // a moment to leave on its own first.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ContextPtr StopOnSignal() {
  // Called once and kept for the process's life: the handler may run at any time.
  stopContext = new ContextPtr(Context::WithCancel(Context::Background()));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return *stopContext;
}

// Windows has no SIGPIPE: a write to a closed pipe fails.
void IgnoreBrokenPipes() {}

}  // namespace dovetun
