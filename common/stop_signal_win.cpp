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

// A console program that loads user32 gets no CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT: the end
// of the session reaches it as WM_QUERYENDSESSION and WM_ENDSESSION, sent to its top-level
// windows, so a hidden one listens for them.
constexpr wchar_t kSessionWindowClass[] = L"DovetunTunnelsSession";

// How long the session's end waits for the program to stop its runs and leave: Windows ends the
// process once WM_ENDSESSION has been answered.
constexpr auto kSessionEndWait = std::chrono::seconds(5);

LRESULT CALLBACK sessionWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        (*stopContext)->Cancel();
        std::this_thread::sleep_for(kSessionEndWait);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void listenForSessionEnd() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sessionWindowProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kSessionWindowClass;
  RegisterClassW(&windowClass);
  // Top-level (a message-only window gets no broadcasts), never shown.
  HWND window = CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

ContextPtr StopOnSignal() {
  // Called once and kept for the process's life: the handler may run at any time.
  stopContext = new ContextPtr(Context::WithCancel(Context::Background()));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Kept for the process's life, as the handler is.
  std::thread(listenForSessionEnd).detach();
  return *stopContext;
}

// Windows has no SIGHUP.
void OnReloadSignal(std::function<void()>) {}

std::string_view StopWords() { return "Ctrl+C, Ctrl+Break or closing the console"; }

// Windows has no SIGPIPE: a write to a closed pipe fails.
void IgnoreBrokenPipes() {}

}  // namespace dovetun
