// The notices' icon in the notification area, under wine's own notification area (explorer).
#include <gtest/gtest.h>

#include "desktop/notices/desktop_notifier.h"
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace dovetun {
namespace {

constexpr UINT kIconId = 1;

HWND noticesWindow() {
  return FindWindowExW(HWND_MESSAGE, nullptr, L"DovetunClientNotices", nullptr);
}

// Whether the notification area holds the notices' icon: only an icon that is there can change.
bool iconShown() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = noticesWindow();
  data.uID = kIconId;
  data.uFlags = NIF_TIP;
  lstrcpyW(data.szTip, L"Dovetun Client");
  return data.hWnd != nullptr && Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool waitFor(bool wanted) {
  for (int waited = 0; waited < 30000; waited += 50) {
    if (iconShown() == wanted) return true;
    Sleep(50);
  }
  return false;
}

// One test: the notifier is the process's own, and withdrawing it is for good.
TEST(DesktopNotifier, ShowsANoticeWithItsIconThenTakesTheIconAwayAtExit) {
  if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
    GTEST_SKIP() << "this desktop has no notification area";
  }
  EXPECT_FALSE(iconShown());
  auto notifier = DesktopNotifier();
  notifier->Notify("web", "read: connection reset by peer");
  EXPECT_TRUE(waitFor(true));
  // Texts longer than the balloon's fields are cut, not refused.
  notifier->Notify(std::string(100, 'n'), std::string(300, 'x') + "\xE4\xBD\xA0");
  EXPECT_TRUE(iconShown());

  WithdrawDesktopNotices();
  EXPECT_FALSE(iconShown());
  notifier->Notify("web", "after the exit began");
  Sleep(500);
  EXPECT_FALSE(iconShown());
}

}  // namespace
}  // namespace dovetun
