// The tray icon on Windows: a notification-area icon of a hidden top-level window on a thread of
// its own. A top-level window, not a message-only one, since only those hear the TaskbarCreated
// broadcast after Explorer restarts, when the icon must be added again. An icon that the shell
// refused (no notification area yet, Explorer busy) is retried on a timer, never taken as shown.
#include "desktop/tray/tray.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "desktop/notices/notify_icon_text_win.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kWindowClass = L"DovetunClientTray";
constexpr const wchar_t* kProgramName = L"Dovetun Client";
constexpr const wchar_t* kWindowTitle = L"Dovetun Client tray";
constexpr UINT kIconId = 1;
constexpr int kIconResource = 1;           // the program's icon group (desktop/resources)
constexpr int kWarningIcon = 32515;        // IDI_WARNING: the icon while a run failed or reconnects
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's events
constexpr UINT kViewMessage = WM_APP + 2;  // a new view to show
constexpr UINT kNoticeMessage = WM_APP + 3;
constexpr UINT kShownMessage =
    WM_APP +
    4;  // wParam: whether the icon is to be shown  // lParam: a Notice to show as a balloon
constexpr UINT_PTR kRetryTimer = 1;
// Long enough not to busy the shell while it starts, short enough that the icon soon appears.
constexpr UINT kRetryMilliseconds = 2000;

// The menu's commands; a configuration's is kFirstEntry plus its place in the list.
constexpr UINT kShowCommand = 1;
constexpr UINT kQuitCommand = 2;
constexpr UINT kFirstEntry = 100;

struct Notice {
  std::wstring title, body;
};

class NotifyIconTray final : public Tray {
 public:
  explicit NotifyIconTray(TrayActions actions) : actions(std::move(actions)) { startThread(); }

  void Show(const TrayView& shown) override {
    {
      std::lock_guard lock(mu);
      view = shown;
    }
    if (window != nullptr) PostMessageW(window, kViewMessage, 0, 0);
  }

  bool HostPresent() const override { return iconShown; }

  void SetShown(bool shown) override {
    if (window == nullptr) return;
    // Taken away, the icon is gone on return (a bounded wait), so that the program may end at once.
    if (shown) {
      PostMessageW(window, kShownMessage, 1, 0);
    } else {
      SendMessageTimeoutW(window, kShownMessage, 0, 0, SMTO_NORMAL, 2000, nullptr);
    }
  }

  bool ShowNotice(const std::string& title, const std::string& body) override {
    if (window == nullptr || !iconShown) return false;
    auto* notice = new Notice{Widen(title), Widen(body)};
    if (PostMessageW(window, kNoticeMessage, 0, reinterpret_cast<LPARAM>(notice))) return true;
    delete notice;
    return false;
  }

 private:
  NOTIFYICONDATAW iconData() const { return IconDataOf(window, kIconId); }

  // The icon and tooltip of the view; on the tray's thread.
  NOTIFYICONDATAW viewData() {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    std::lock_guard lock(mu);
    data.hIcon = view.icon == TrayIcon::kAttention ? warningIcon : programIcon;
    CopyIconText(data.szTip, view.tooltip.empty() ? kProgramName : Widen(view.tooltip));
    return data;
  }

  // Adds the icon, or shows the view on it; a refusal leaves it for the retry timer.
  void showIcon() {
    if (withdrawn) return;
    NOTIFYICONDATAW data = viewData();
    if (iconShown) {
      if (Shell_NotifyIconW(NIM_MODIFY, &data)) return;
      iconShown = false;  // gone with the shell; added again below
    }
    // After a restart of Explorer the icon may still be known: then a modify shows it.
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) {
      SetTimer(window, kRetryTimer, kRetryMilliseconds, nullptr);
      return;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    iconShown = true;
    KillTimer(window, kRetryTimer);
  }

  // Takes the icon away until it is shown again.
  void withdraw() {
    withdrawn = true;
    KillTimer(window, kRetryTimer);
    NOTIFYICONDATAW data = iconData();
    if (iconShown) Shell_NotifyIconW(NIM_DELETE, &data);
    iconShown = false;
  }

  void showNotice(const Notice& notice) {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_INFO;
    CopyIconText(data.szInfoTitle, notice.title);
    CopyIconText(data.szInfo, notice.body);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = largeIcon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      iconShown = false;
      showIcon();
    }
  }

  void showMenu(int x, int y) {
    TrayView current;
    {
      std::lock_guard lock(mu);
      current = view;
    }
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kShowCommand, L"显示窗口");
    if (!current.entries.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    for (std::size_t index = 0; index < current.entries.size(); ++index) {
      const TrayEntry& entry = current.entries[index];
      const bool on = entry.state == TrayRunState::kRunning ||
                      entry.state == TrayRunState::kWaiting ||
                      entry.state == TrayRunState::kReconnecting;
      UINT flags = MF_STRING | (on ? MF_CHECKED : MF_UNCHECKED) |
                   (entry.state == TrayRunState::kElsewhere ? MF_GRAYED : MF_ENABLED);
      AppendMenuW(menu, flags, kFirstEntry + index, Widen(entry.label).c_str());
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kQuitCommand, L"退出");
    // The menu closes when the user clicks elsewhere only if the window is in the foreground.
    SetForegroundWindow(window);
    UINT command = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, window, nullptr));
    DestroyMenu(menu);
    PostMessageW(window, WM_NULL, 0, 0);
    runCommand(command, current);
  }

  void runCommand(UINT command, const TrayView& current) {
    if (command == kShowCommand) {
      actions.showWindow();
    } else if (command == kQuitCommand) {
      // The icon goes with the program, not when the shell next notices its window is gone.
      withdraw();
      actions.quit();
    } else if (command >= kFirstEntry && command - kFirstEntry < current.entries.size()) {
      actions.toggle(current.entries[command - kFirstEntry].id);
    }
  }

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == taskbarCreated) {
      iconShown = false;
      showIcon();
      return 0;
    }
    switch (message) {
      case kViewMessage:
        showIcon();
        return 0;
      case kShownMessage:
        if (wParam != 0) {
          withdrawn = false;
          showIcon();
        } else {
          withdraw();
        }
        return 0;
      case WM_TIMER:
        if (wParam == kRetryTimer) showIcon();
        return 0;
      case kNoticeMessage: {
        auto* notice = reinterpret_cast<Notice*>(lParam);
        showNotice(*notice);
        delete notice;
        return 0;
      }
      case kIconMessage:
        // NOTIFYICON_VERSION_4: the event in the low word, the point in wParam.
        switch (LOWORD(lParam)) {
          case WM_LBUTTONUP:
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case NIN_BALLOONUSERCLICK:
            actions.showWindow();
            break;
          case WM_CONTEXTMENU:
            showMenu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND: {
        TrayView current;
        {
          std::lock_guard lock(mu);
          current = view;
        }
        runCommand(LOWORD(wParam), current);
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<NotifyIconTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
  }

  // Starts the thread that owns the icon's window and waits until the window exists.
  void startThread() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    int small = GetSystemMetrics(SM_CXSMICON), large = GetSystemMetrics(SM_CXICON);
    programIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                IMAGE_ICON, small, small, LR_DEFAULTCOLOR));
    if (programIcon == nullptr) programIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    largeIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                              large, large, LR_DEFAULTCOLOR));
    warningIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(kWarningIcon));
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    std::promise<HWND> created;
    std::future<HWND> made = created.get_future();
    std::thread([this, instance, created = std::move(created)]() mutable {
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = windowProc;
      windowClass.hInstance = instance;
      windowClass.lpszClassName = kWindowClass;
      RegisterClassExW(&windowClass);
      // Top-level and never shown; WS_EX_TOOLWINDOW keeps it off the taskbar. Its title is not the
      // program's, which names the program's window alone.
      HWND own = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kWindowTitle, WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, instance, nullptr);
      if (own != nullptr) {
        window = own;
        SetWindowLongPtrW(own, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        showIcon();
      }
      created.set_value(own);
      if (own == nullptr) return;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }).detach();
    made.get();
  }

  TrayActions actions;
  std::mutex mu;
  TrayView view;  // under mu
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> iconShown{false};
  bool withdrawn = false;  // on the tray's thread: taken away (SetShown, Quit)
  HICON programIcon = nullptr, largeIcon = nullptr, warningIcon = nullptr;
  UINT taskbarCreated = 0;
};

}  // namespace

// Never destroyed while the program runs: its thread and window hold it. The caller keeps it
// until the process exits.
std::unique_ptr<Tray> SystemTray(TrayActions actions) {
  return std::make_unique<NotifyIconTray>(std::move(actions));
}

}  // namespace dovetun
