// The tray's icon in the notification area, under wine's own notification area (explorer): added,
// added again after TaskbarCreated or when the shell lost it, and its clicks and menu commands.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tray/tray.h"
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace dovetun {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's events, as the tray asks for them
constexpr UINT kQuitCommand = 2;           // the menu's Quit
constexpr UINT kFirstEntry = 100;          // the menu command of the first configuration

// This process's tray window: the program's tests may run beside, each copy with its own.
HWND trayWindow() {
  for (HWND window = FindWindowExW(nullptr, nullptr, L"DovetunClientTray", nullptr);
       window != nullptr; window = FindWindowExW(nullptr, window, L"DovetunClientTray", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

NOTIFYICONDATAW ourIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = trayWindow();
  data.uID = kIconId;
  return data;
}

// Whether the notification area holds the tray's icon: only an icon that is there can change.
bool iconShown() {
  NOTIFYICONDATAW data = ourIcon();
  data.uFlags = NIF_TIP;
  lstrcpyW(data.szTip, L"Dovetun Client");
  return data.hWnd != nullptr && Shell_NotifyIconW(NIM_MODIFY, &data);
}

template <typename Condition>
bool waitFor(Condition condition) {
  for (int waited = 0; waited < 30000; waited += 50) {
    if (condition()) return true;
    Sleep(50);
  }
  return false;
}

// One test: the tray's window class and icon are the process's own.
TEST(SystemTray, ShowsItsIconAgainWheneverTheShellLosesItAndActsOnClicks) {
  if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
    GTEST_SKIP() << "this desktop has no notification area";
  }
  std::atomic<int> shows{0}, quits{0};
  std::mutex mu;
  std::vector<std::string> toggles;
  auto tray = SystemTray({.showWindow = [&] { ++shows; },
                          .toggle =
                              [&](const std::string& id) {
                                std::lock_guard lock(mu);
                                toggles.push_back(id);
                              },
                          .quit = [&] { ++quits; }});
  ASSERT_TRUE(waitFor(iconShown)) << "no icon";
  EXPECT_TRUE(tray->HostPresent());

  // Explorer restarted: its new notification area knows no icon until TaskbarCreated adds it.
  NOTIFYICONDATAW data = ourIcon();
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(iconShown());
  PostMessageW(trayWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(waitFor(iconShown)) << "not added again after TaskbarCreated";

  // A view shown on an icon the shell lost is not kept as shown: the icon is added again.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  tray->Show({.icon = TrayIcon::kAttention,
              .tooltip = "Dovetun Client\n1 个隧道运行中，1 个出错",
              .entries = {{"aaaa", "web — 运行中", TrayRunState::kRunning},
                          {"bbbb", "ssh — 错误", TrayRunState::kFailed}}});
  EXPECT_TRUE(waitFor(iconShown)) << "not added again after a failed modify";

  // A left click and a click on a balloon show the window; a menu command acts on its entry.
  PostMessageW(trayWindow(), kIconMessage, 0, MAKELPARAM(WM_LBUTTONUP, kIconId));
  PostMessageW(trayWindow(), kIconMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, kIconId));
  EXPECT_TRUE(waitFor([&] { return shows == 2; }));
  PostMessageW(trayWindow(), WM_COMMAND, MAKEWPARAM(kFirstEntry + 1, 0), 0);
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return toggles == std::vector<std::string>{"bbbb"};
  }));
  EXPECT_EQ(quits.load(), 0);

  // A notice is a balloon of the same icon.
  EXPECT_TRUE(tray->ShowNotice("web", "read: connection reset by peer"));
  Sleep(200);
  EXPECT_TRUE(iconShown());

  // Switched off, the icon is gone on return and views do not bring it back; switched on, it is
  // there again.
  tray->SetShown(false);
  EXPECT_FALSE(iconShown());
  EXPECT_FALSE(tray->HostPresent());
  EXPECT_FALSE(tray->ShowNotice("web", "EOF")) << "notices take their own way meanwhile";
  tray->Show({.tooltip = "Dovetun Client\n2 个隧道运行中"});
  Sleep(300);
  EXPECT_FALSE(iconShown());
  tray->SetShown(true);
  EXPECT_TRUE(waitFor(iconShown));

  // Quit takes the icon away for good: later views do not bring it back.
  PostMessageW(trayWindow(), WM_COMMAND, MAKEWPARAM(kQuitCommand, 0), 0);
  EXPECT_TRUE(waitFor([&] { return quits == 1; }));
  EXPECT_FALSE(iconShown());
  tray->Show({.tooltip = "Dovetun Client\n0 个隧道运行中"});
  Sleep(300);
  EXPECT_FALSE(iconShown());
  EXPECT_FALSE(tray->HostPresent());
}

}  // namespace
}  // namespace dovetun
