// Notices as balloons of a notification-area icon with the program's own icon (Windows 10 and 11
// show them as toasts). The icon appears with the first notice and stays until
// WithdrawDesktopNotices. A thread of its own owns the icon's hidden window and shows the notices,
// so that callers on any thread never wait for the shell.
#include "desktop/notices/desktop_notifier.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/notices/notify_icon_text_win.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kWindowClass = L"DovetunClientNotices";
constexpr const wchar_t* kProgramName = L"Dovetun Client";
constexpr UINT kIconId = 1;
constexpr int kIconResource = 1;  // the program's icon group (desktop/resources)
constexpr UINT kShowMessage = WM_APP + 1;
constexpr UINT kIconMessage = WM_APP + 2;  // the icon's own events; nothing to do on them

struct Notice {
  std::wstring title, body;
};

HICON programIcon(int sizeMetric) {
  int size = GetSystemMetrics(sizeMetric);
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                       IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

class TrayNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    if (withdrawn) return;
    if (through && through(title, body)) return;
    if (window == nullptr && !startThread()) return;
    auto* notice = new Notice{Widen(title), Widen(body)};
    if (!PostMessageW(window, kShowMessage, 0, reinterpret_cast<LPARAM>(notice))) delete notice;
  }

  void ShowThrough(std::function<bool(const std::string&, const std::string&)> show) {
    std::lock_guard lock(mutex);
    through = std::move(show);
  }

  void Withdraw() {
    std::lock_guard lock(mutex);
    withdrawn = true;
    if (iconShown) {
      NOTIFYICONDATAW data = iconData();
      Shell_NotifyIconW(NIM_DELETE, &data);
      iconShown = false;
    }
  }

 private:
  NOTIFYICONDATAW iconData() const { return IconDataOf(window, kIconId); }

  // On the notices' thread.
  void show(const Notice& notice) {
    std::lock_guard lock(mutex);
    if (withdrawn) return;
    if (!iconShown) {
      NOTIFYICONDATAW data = iconData();
      data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
      data.uCallbackMessage = kIconMessage;
      data.hIcon = smallIcon != nullptr ? smallIcon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
      CopyIconText(data.szTip, kProgramName);
      if (!Shell_NotifyIconW(NIM_ADD, &data)) return;  // no notification area (yet)
      data.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &data);
      iconShown = true;
    }
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_INFO;
    CopyIconText(data.szInfoTitle, notice.title);
    CopyIconText(data.szInfo, notice.body);
    if (largeIcon != nullptr) {
      data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
      data.hBalloonIcon = largeIcon;
    } else {
      data.dwInfoFlags = NIIF_ERROR;
    }
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kShowMessage) {
      auto* notice = reinterpret_cast<Notice*>(lParam);
      auto* self = reinterpret_cast<TrayNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) self->show(*notice);
      delete notice;
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // Starts the thread that owns the icon's window and waits until the window exists. Called with
  // the lock held.
  bool startThread() {
    smallIcon = programIcon(SM_CXSMICON);
    largeIcon = programIcon(SM_CXICON);
    std::promise<HWND> created;
    std::future<HWND> made = created.get_future();
    std::thread([this, created = std::move(created)]() mutable {
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = windowProc;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = kWindowClass;
      RegisterClassExW(&windowClass);
      HWND own = CreateWindowExW(0, kWindowClass, kProgramName, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
      if (own != nullptr) SetWindowLongPtrW(own, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      created.set_value(own);
      if (own == nullptr) return;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }).detach();
    window = made.get();
    return window != nullptr;
  }

  std::mutex mutex;
  HWND window = nullptr;
  HICON smallIcon = nullptr;
  HICON largeIcon = nullptr;
  bool iconShown = false;
  bool withdrawn = false;
  std::function<bool(const std::string&, const std::string&)> through;  // the tray's icon
};

// One for the process: the icon is the program's, and the exit takes it away.
TrayNotifier& trayNotifier() {
  static auto* notifier = new TrayNotifier;
  return *notifier;
}

}  // namespace

std::shared_ptr<Notifier> DesktopNotifier() {
  // Never destroyed: the shared pointer does not own the process-wide notifier.
  return std::shared_ptr<Notifier>(&trayNotifier(), [](Notifier*) {});
}

void WithdrawDesktopNotices() { trayNotifier().Withdraw(); }

void ShowNoticesThrough(std::function<bool(const std::string&, const std::string&)> show) {
  trayNotifier().ShowThrough(std::move(show));
}

}  // namespace dovetun
