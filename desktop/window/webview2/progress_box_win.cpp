#include "desktop/window/webview2/progress_box_win.h"

#include <windows.h>

#include <optional>
#include <thread>

namespace dovetun {
namespace {

constexpr const wchar_t* kBoxClass = L"DovetunClientProgress";
constexpr int kWidth = 420;
constexpr int kHeight = 130;

LRESULT CALLBACK boxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) return 0;  // the box goes when the work is done, not before
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND showBox(const std::wstring& title, const std::wstring& text) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW boxClass{};
  boxClass.cbSize = sizeof boxClass;
  boxClass.lpfnWndProc = boxProc;
  boxClass.hInstance = instance;
  boxClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32514));  // IDC_WAIT
  boxClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  boxClass.lpszClassName = kBoxClass;
  RegisterClassExW(&boxClass);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  HWND box = CreateWindowExW(WS_EX_DLGMODALFRAME, kBoxClass, title.c_str(), WS_POPUP | WS_CAPTION,
                             work.left + (work.right - work.left - kWidth) / 2,
                             work.top + (work.bottom - work.top - kHeight) / 2, kWidth, kHeight,
                             nullptr, nullptr, instance, nullptr);
  if (box == nullptr) return nullptr;
  RECT client;
  GetClientRect(box, &client);
  HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 16,
                               (client.bottom - 40) / 2, client.right - 32, 40, box, nullptr,
                               instance, nullptr);
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  ShowWindow(box, SW_SHOWNORMAL);
  UpdateWindow(box);
  return box;
}

}  // namespace

Result<> RunWithProgressBox(const std::wstring& title, const std::wstring& text,
                            const std::function<Result<>()>& work) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return work();  // no way to wait while dispatching: run it here
  HWND box = showBox(title, text);
  std::optional<Result<>> result;
  std::thread worker([&] {
    result = work();
    SetEvent(done);
  });
  while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  worker.join();
  CloseHandle(done);
  if (box != nullptr) DestroyWindow(box);
  return *result;
}

}  // namespace dovetun
