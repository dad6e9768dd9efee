// The network list manager behind the service's network monitor, read under wine: the monitor's
// answer agrees with the manager's own IsConnected, and the monitor stops its poller when
// destroyed.
#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <windows.h>

#include <optional>

#include "desktop/network/system_network_monitor.h"

namespace dovetun {
namespace {

// The manager's own word, read on a thread of the test's own apartment; none when COM or the
// manager cannot be had.
std::optional<bool> managerSaysConnected() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return std::nullopt;
  std::optional<bool> connected;
  INetworkListManager* manager = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                 IID_INetworkListManager, reinterpret_cast<void**>(&manager)))) {
    VARIANT_BOOL value = VARIANT_FALSE;
    if (SUCCEEDED(manager->IsConnected(&value))) connected = value == VARIANT_TRUE;
    manager->Release();
  }
  CoUninitialize();
  return connected;
}

TEST(NetworkMonitorWin, AgreesWithTheNetworkListManager) {
  std::shared_ptr<NetworkMonitor> monitor = SystemNetworkMonitor();
  monitor->SetOnChange([] {});
  std::optional<bool> connected = managerSaysConnected();
  // Without the manager nothing is known, and auto-connect must not wait for nothing.
  EXPECT_EQ(monitor->IsOnline(), connected.value_or(true));
  monitor.reset();  // joins the poller; a hang here fails the test by its time-out
}

}  // namespace
}  // namespace dovetun
