// Power broadcasts behind the service's sleep monitor, under wine: a resume posted to the
// monitor's hidden window is reported, a suspend is not, and the monitor ends its thread when
// destroyed.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {
namespace {

// The monitor's hidden window in this process: programs of other tests running at the same time
// have windows of the same class.
HWND ownMonitorWindow() {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"DovetunSleepMonitor", nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

TEST(SleepMonitorWin, ReportsResumeBroadcasts) {
  auto resumes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<SleepMonitor> monitor = SystemSleepMonitor();
  monitor->SetOnResume([resumes] { ++*resumes; });
  HWND window = ownMonitorWindow();
  ASSERT_NE(window, nullptr);

  // Sent, so each has been handled when the call returns.
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_EQ(*resumes, 0);
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(*resumes, 1);

  monitor->SetOnResume(nullptr);
  monitor.reset();  // joins the listener; a hang here fails the test by its time-out
  EXPECT_EQ(ownMonitorWindow(), nullptr);
}

}  // namespace
}  // namespace dovetun
