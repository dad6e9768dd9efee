// WM_POWERBROADCAST's resume, received by a hidden window on a thread of its own. Power
// broadcasts go to top-level windows only, so the window is one, never shown.
#include <windows.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {
namespace {

// Carries the system's resume broadcast to one callback. Construction starts a thread that creates
// the window and pumps its messages, and waits until that creation has succeeded or failed. The
// window procedure finds the monitor through the window's user data and calls onResume under mu.
// Destruction posts WM_CLOSE, which leads through WM_DESTROY to the end of the pump, then joins
// the thread.
constexpr wchar_t kWindowClass[] = L"DovetunSleepMonitor";

class PowerBroadcastMonitor final : public SleepMonitor {
 public:
  PowerBroadcastMonitor() {
    std::promise<void> created;
    auto ready = created.get_future();
    listener = std::thread([this, created = std::move(created)]() mutable { listen(created); });
    ready.wait();
  }
  ~PowerBroadcastMonitor() override {
    // Posted because only the thread that created a window may destroy it. Without a window,
    // listen has no pump to end and returns by itself.
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    listener.join();
  }

  void SetOnResume(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onResume = std::move(callback);
  }

 private:
  void listen(std::promise<void>& created) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             windowClass.hInstance, this);
    created.set_value();
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }

  static LRESULT CALLBACK windowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // Stores the pointer given to CreateWindowExW; messages that arrive earlier find self null.
    // The message still goes on to DefWindowProcW, whose TRUE lets the creation continue.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<PowerBroadcastMonitor*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
    if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMEAUTOMATIC && self != nullptr) {
      std::lock_guard lock(self->mu);
      if (self->onResume) self->onResume();
      return TRUE;
    }
    if (message == WM_CLOSE) {
      DestroyWindow(handle);
      return 0;
    }
    if (message == WM_DESTROY) {
      // Makes GetMessageW return 0, which ends the loop in listen.
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(handle, message, wParam, lParam);
  }

  HWND window = nullptr;
  std::thread listener;
  std::mutex mu;
  std::function<void()> onResume;
};

}  // namespace

std::shared_ptr<SleepMonitor> SystemSleepMonitor() {
  return std::make_shared<PowerBroadcastMonitor>();
}

}  // namespace dovetun
