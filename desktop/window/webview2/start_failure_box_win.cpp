#include "desktop/window/webview2/start_failure_box_win.h"

#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <shellapi.h>

#include "desktop/window/webview2/com_win.h"

namespace dovetun {

namespace {

constexpr int kDownloadPageButton = 100;
constexpr const wchar_t* kDownloadPageLabel = L"Open the WebView2 download page";

HRESULT CALLBACK onBoxEvent(HWND box, UINT event, WPARAM button, LPARAM, LONG_PTR) {
  if (event == TDN_BUTTON_CLICKED && button == kDownloadPageButton) {
    ShellExecuteW(box, L"open", kWebViewDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
    return S_FALSE;  // the box stays for the user to come back to
  }
  return S_OK;
}

using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Task dialogs come with version 6 of the common controls, which the program's manifest asks for;
// a process without it gets none.
TaskDialogFunction taskDialog() {
  static auto function = reinterpret_cast<TaskDialogFunction>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect")));
  return function;
}

}  // namespace

StartFailureChoice ShowStartFailure(const StartFailure& failure) {
  std::wstring detail = failure.error != nullptr ? Widen(failure.error->Text()) : L"";
  if (TaskDialogFunction show = taskDialog()) {
    TASKDIALOG_BUTTON pageButton{kDownloadPageButton, kDownloadPageLabel};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.dwCommonButtons = TDCBF_OK_BUTTON | (failure.offerRetry ? TDCBF_RETRY_BUTTON : 0);
    config.pszWindowTitle = failure.title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = failure.reason.c_str();
    config.pszContent = detail.c_str();
    if (failure.offerDownloadPage) {
      config.cButtons = 1;
      config.pButtons = &pageButton;
    }
    config.nDefaultButton = failure.offerRetry ? IDRETRY : IDOK;
    config.pfCallback = onBoxEvent;
    int pressed = IDOK;
    if (SUCCEEDED(show(&config, &pressed, nullptr, nullptr))) {
      return pressed == IDRETRY ? StartFailureChoice::kRetry : StartFailureChoice::kClose;
    }
  }
  // A plain message box: the page's address as text instead of its button.
  std::wstring text = failure.reason + L"\n\n" + detail;
  if (failure.offerDownloadPage) {
    text +=
        L"\n\nThe WebView2 runtime can be downloaded from " + std::wstring(kWebViewDownloadPage);
  }
  UINT type = MB_ICONERROR | MB_SETFOREGROUND | (failure.offerRetry ? MB_RETRYCANCEL : MB_OK);
  return MessageBoxW(nullptr, text.c_str(), failure.title.c_str(), type) == IDRETRY
             ? StartFailureChoice::kRetry
             : StartFailureChoice::kClose;
}

}  // namespace dovetun
