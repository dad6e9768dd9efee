#include "desktop/window/webview2/progress_box_win.h"

#include <commctrl.h>

#include <memory>
#include <optional>
#include <thread>

#include "desktop/window/webview2/dpi_win.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kBoxClass = L"DovetunClientProgress";
constexpr const wchar_t* kCancellingText = L"Cancelling\u2026";
// Posted by the work's thread: wParam holds the bar's position in thousandths.
constexpr UINT kProgressMessage = WM_APP + 1;
// Posted by the work's thread: lParam is a new std::wstring with the box's new text.
constexpr UINT kUncancellableMessage = WM_APP + 2;
constexpr int kBarRange = 1000;
// How long the work has, once cancelled, to return before the box goes without it: a download
// whose WinHTTP call does not return when its handle is closed (wine's) must not hold the user.
constexpr ULONGLONG kCancelGraceMs = 2000;
constexpr const char* kStillRunning = "cancelled, and the work has not ended";

// The layout, in device-independent pixels: the text's width, the margins around everything and
// between the rows, the bar's height and the button's size, as dialog boxes have them.
constexpr int kTextWidth = 360;
constexpr int kMargin = 12;
constexpr int kGap = 10;
constexpr int kBarHeight = 16;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 26;

struct Box {
  std::function<void()> cancel;
  HWND label = nullptr;
  HWND bar = nullptr;
  HWND button = nullptr;
  HFONT font = nullptr;
  bool cancellable = true;
};

void cancelWork(Box& box) {
  if (!box.cancellable) return;
  box.cancellable = false;
  EnableWindow(box.button, FALSE);
  SetWindowTextW(box.label, kCancellingText);
  box.cancel();
}

LRESULT CALLBACK boxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* box = reinterpret_cast<Box*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL && box != nullptr) cancelWork(*box);
      return 0;
    case WM_CLOSE:  // the close button and Alt+F4; the box goes when the work has returned
      if (box != nullptr) cancelWork(*box);
      return 0;
    case kProgressMessage:
      if (box != nullptr) {
        ShowWindow(box->bar, SW_SHOWNA);
        SendMessageW(box->bar, PBM_SETPOS, wParam, 0);
      }
      return 0;
    case kUncancellableMessage: {
      auto* text = reinterpret_cast<std::wstring*>(lParam);
      if (box != nullptr) {
        box->cancellable = false;
        ShowWindow(box->button, SW_HIDE);
        ShowWindow(box->bar, SW_HIDE);
        SetWindowTextW(box->label, text->c_str());
      }
      delete text;
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The system's message font at dpi, as message boxes use it; from Windows 10 (1607) on for any
// DPI, before it for the system's.
HFONT messageFont(UINT dpi) {
  using ForDpiFunction = BOOL(WINAPI*)(UINT, UINT, void*, UINT, UINT);
  static auto forDpi = reinterpret_cast<ForDpiFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SystemParametersInfoForDpi")));
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  bool read = forDpi != nullptr
                  ? forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi) != FALSE
                  : SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  if (!read) return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

// The height that text takes at width in font.
int textHeight(const std::wstring& text, HFONT font, int width) {
  HDC screen = GetDC(nullptr);
  HGDIOBJ old = SelectObject(screen, font);
  RECT bounds{0, 0, width, 0};
  DrawTextW(screen, text.c_str(), -1, &bounds, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  return bounds.bottom;
}

HWND createChild(HWND parent, const wchar_t* windowClass, const wchar_t* text, DWORD style,
                 const RECT& place, int id, HFONT font) {
  HWND child = CreateWindowExW(0, windowClass, text, WS_CHILD | style, place.left, place.top,
                               place.right - place.left, place.bottom - place.top, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
  if (child != nullptr) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

// Creates the box, lays it out at the DPI of the monitor it opens on and centres it on that
// monitor's work area.
HWND showBox(Box& box, const std::wstring& title, const std::wstring& text) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW boxClass{};
  boxClass.cbSize = sizeof boxClass;
  boxClass.lpfnWndProc = boxProc;
  boxClass.hInstance = instance;
  boxClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32650));  // IDC_APPSTARTING
  boxClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  boxClass.lpszClassName = kBoxClass;
  RegisterClassExW(&boxClass);
  constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;
  HWND window = CreateWindowExW(kExStyle, kBoxClass, title.c_str(), kStyle, 0, 0, 1, 1, nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&box));

  UINT dpi = DpiOf(window);
  box.font = messageFont(dpi);
  int margin = ScaleToDpi(kMargin, dpi);
  int gap = ScaleToDpi(kGap, dpi);
  int width = ScaleToDpi(kTextWidth, dpi);
  int labelHeight = textHeight(text, box.font, width);
  RECT label{margin, margin, margin + width, margin + labelHeight};
  RECT bar{margin, label.bottom + gap, margin + width,
           label.bottom + gap + ScaleToDpi(kBarHeight, dpi)};
  int buttonWidth = ScaleToDpi(kButtonWidth, dpi);
  RECT button{margin + width - buttonWidth, bar.bottom + gap, margin + width,
              bar.bottom + gap + ScaleToDpi(kButtonHeight, dpi)};
  box.label = createChild(window, L"STATIC", text.c_str(), WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                          label, 0, box.font);
  box.bar = createChild(window, PROGRESS_CLASSW, L"", 0, bar, 0, box.font);
  SendMessageW(box.bar, PBM_SETRANGE32, 0, kBarRange);
  box.button = createChild(window, L"BUTTON", L"Cancel", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                           button, IDCANCEL, box.font);

  RECT frame{0, 0, button.right + margin, button.bottom + margin};
  AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  int frameWidth = frame.right - frame.left;
  int frameHeight = frame.bottom - frame.top;
  SetWindowPos(window, nullptr, work.left + (work.right - work.left - frameWidth) / 2,
               work.top + (work.bottom - work.top - frameHeight) / 2, frameWidth, frameHeight,
               SWP_NOZORDER);
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  UpdateWindow(window);
  return window;
}

}  // namespace

void ProgressBoxControl::SetProgress(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || box_ == nullptr) return;
  WPARAM position = static_cast<WPARAM>(std::min(done, total) * kBarRange / total);
  PostMessageW(box_, kProgressMessage, position, 0);
}

void ProgressBoxControl::SetUncancellable(const std::wstring& text) {
  if (box_ == nullptr) return;
  auto* posted = new std::wstring(text);
  if (!PostMessageW(box_, kUncancellableMessage, 0, reinterpret_cast<LPARAM>(posted)))
    delete posted;
}

Result<> RunWithProgressBox(const std::wstring& title, const std::wstring& text,
                            const std::function<Result<>(ProgressBoxControl&)>& work,
                            const std::function<void()>& cancel) {
  // Shared with the work's thread, which may outlive this call after a cancel.
  struct Run {
    std::function<Result<>(ProgressBoxControl&)> work;
    ProgressBoxControl control{nullptr};
    std::optional<Result<>> result;
    HANDLE done = nullptr;
    ~Run() {
      if (done != nullptr) CloseHandle(done);
    }
  };
  auto run = std::make_shared<Run>();
  run->work = work;
  run->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run->done == nullptr) return work(run->control);  // no way to wait while dispatching
  std::optional<ULONGLONG> cancelledAt;
  Box box{[&] {
    cancelledAt = GetTickCount64();
    cancel();
  }};
  HWND window = showBox(box, title, text);
  run->control = ProgressBoxControl(window);
  std::thread worker([run] {
    run->result = run->work(run->control);
    SetEvent(run->done);
  });
  for (;;) {
    DWORD wait = INFINITE;
    if (cancelledAt) {
      ULONGLONG waited = GetTickCount64() - *cancelledAt;
      if (waited >= kCancelGraceMs) break;
      wait = static_cast<DWORD>(kCancelGraceMs - waited);
    }
    DWORD woken = MsgWaitForMultipleObjects(1, &run->done, FALSE, wait, QS_ALLINPUT);
    if (woken == WAIT_OBJECT_0) break;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // Escape and Tab as in a dialog box.
      if (window != nullptr && IsDialogMessageW(window, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  bool returned = WaitForSingleObject(run->done, 0) == WAIT_OBJECT_0;
  if (returned) {
    worker.join();
  } else {
    worker.detach();
  }
  if (window != nullptr) {
    // Messages the work posted last are not wanted now.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  if (box.font != nullptr) DeleteObject(box.font);
  if (!returned) return Fail(kStillRunning);
  return *run->result;
}

}  // namespace dovetun
