// The box shown while the runtime downloads, in a real window of this process: its font, its
// size, its bar and the ways the user cancels it.
#include "desktop/window/webview2/progress_box_win.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace dovetun {
namespace {

constexpr const wchar_t* kTitle = L"Progress box test";
constexpr const wchar_t* kText =
    L"Downloading the Microsoft Edge WebView2 runtime\u2026 a text long enough to wrap onto a "
    L"second line in the box, which must be tall enough for it.";

HWND findChild(HWND parent, const wchar_t* windowClass) {
  return FindWindowExW(parent, nullptr, windowClass, nullptr);
}

// Waits (bounded) for the box of this process to be shown.
HWND waitForBox() {
  for (int i = 0; i < 200; ++i) {
    HWND box = FindWindowW(L"DovetunClientProgress", kTitle);
    if (box != nullptr && IsWindowVisible(box)) return box;
    Sleep(50);
  }
  return nullptr;
}

TEST(ProgressBox, UsesTheMessageFontFitsItsTextShowsTheBarAndIsCancelledByTheUser) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
  };
  const Case cases[] = {
      {"Cancel button", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)},
      {"close button or Alt+F4", WM_CLOSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> cancels = 0;
    std::thread user([&] {
      HWND box = waitForBox();
      ASSERT_NE(box, nullptr);
      HWND label = findChild(box, L"Static");
      ASSERT_NE(label, nullptr);
      wchar_t shown[512] = L"";
      GetWindowTextW(label, shown, 512);
      EXPECT_EQ(std::wstring(shown), kText);

      // The font is the system's message font, as message boxes have it.
      NONCLIENTMETRICSW metrics{};
      metrics.cbSize = sizeof metrics;
      ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
      auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
      LOGFONTW used{};
      ASSERT_NE(GetObjectW(font, sizeof used, &used), 0);
      EXPECT_EQ(std::wstring(used.lfFaceName), std::wstring(metrics.lfMessageFont.lfFaceName));
      EXPECT_EQ(used.lfHeight, metrics.lfMessageFont.lfHeight);

      // The label holds its whole text, wrapped, in that font.
      RECT place{};
      GetClientRect(label, &place);
      HDC screen = GetDC(nullptr);
      HGDIOBJ old = SelectObject(screen, font);
      RECT needed{0, 0, place.right, 0};
      DrawTextW(screen, kText, -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      SelectObject(screen, old);
      ReleaseDC(nullptr, screen);
      EXPECT_GE(place.bottom, needed.bottom);
      EXPECT_GT(needed.bottom, metrics.lfMessageFont.lfHeight < 0 ? -metrics.lfMessageFont.lfHeight
                                                                  : metrics.lfMessageFont.lfHeight);

      // The bar, shown once the work knows the size, and the Cancel button.
      HWND bar = findChild(box, L"msctls_progress32");
      ASSERT_NE(bar, nullptr);
      for (int i = 0; i < 100 && !IsWindowVisible(bar); ++i) Sleep(50);
      EXPECT_TRUE(IsWindowVisible(bar));
      EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 250);
      HWND button = GetDlgItem(box, IDCANCEL);
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(IsWindowVisible(button));

      PostMessageW(box, c.message, c.wParam, 0);
    });
    Result<> result = RunWithProgressBox(
        kTitle, kText,
        [&](ProgressBoxControl& box) -> Result<> {
          box.SetProgress(250, 1000);
          if (WaitForSingleObject(cancelled, 20000) != WAIT_OBJECT_0) return Fail("not cancelled");
          return Fail("cancelled");
        },
        [&] {
          ++cancels;
          SetEvent(cancelled);
        });
    user.join();
    CloseHandle(cancelled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "cancelled");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(FindWindowW(L"DovetunClientProgress", kTitle), nullptr);
  }
}

}  // namespace
}  // namespace dovetun
