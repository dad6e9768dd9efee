// The network list monitor: against a fake manager, how it learns of changes (events, the slow
// read that catches a lost event, or polling where events cannot be had) and that it ends its
// subscription; against wine's own manager, that it subscribes, agrees with the manager's
// IsConnected, and leaves no thread behind.
// clang-format off
#include <winsock2.h>  // before anything that brings windows.h (under_wine.h needs it)
// clang-format on

#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <tlhelp32.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "desktop/network/network_list_monitor_win.h"
#include "desktop/network/system_network_monitor.h"
#include "tests/windows/fake_network_list_manager_win.h"
#include "tests/windows/under_wine.h"

namespace dovetun {
namespace {

using testing::FakeNetworkListManager;
using Events = FakeNetworkListManager::Events;
using namespace std::chrono_literals;

// Counts the monitor's calls of its callback and waits, generously, for them.
class ChangeCounter {
 public:
  std::function<void()> Callback() {
    return [this] {
      {
        std::lock_guard lock(mu);
        ++count;
      }
      changed.notify_all();
    };
  }
  bool WaitFor(int calls) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return count >= calls; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  int count = 0;
};

NetworkListOptions fakeOptions(FakeNetworkListManager& manager, std::chrono::milliseconds poll,
                               std::chrono::milliseconds safety) {
  return {[&manager]() -> INetworkListManager* {
            manager.AddRef();
            return &manager;
          },
          poll, safety};
}

TEST(NetworkListMonitor, LearnsOfChangesAndEndsItsSubscription) {
  constexpr auto kNever = std::chrono::hours(1);
  constexpr auto kOften = 10ms;
  struct Case {
    const char* name;
    Events events;
    std::chrono::milliseconds poll;
    std::chrono::milliseconds safety;
    bool told;  // whether the manager sends the change as an event
    bool hearsEvents;
  };
  const Case cases[] = {
      {"told by an event", Events::Sent, kNever, kNever, true, true},
      {"an event lost, read again now and then", Events::Sent, kNever, kOften, false, true},
      {"events refused, polled", Events::Refused, kOften, kNever, false, false},
      {"no connection point, polled", Events::NoConnectionPoint, kOften, kNever, false, false},
      {"no container, polled", Events::NoContainer, kOften, kNever, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetworkListManager manager(c.events, NLM_CONNECTIVITY_IPV4_INTERNET);
    {
      NetworkListMonitor monitor(fakeOptions(manager, c.poll, c.safety));
      ChangeCounter changes;
      monitor.SetOnChange(changes.Callback());
      EXPECT_EQ(monitor.HearsEvents(), c.hearsEvents);
      EXPECT_EQ(manager.Subscribed(), c.hearsEvents);
      EXPECT_TRUE(monitor.IsOnline());

      manager.Change(NLM_CONNECTIVITY_DISCONNECTED, c.told);
      ASSERT_TRUE(changes.WaitFor(1));
      EXPECT_FALSE(monitor.IsOnline());
      // A local network without internet access counts.
      manager.Change(NLM_CONNECTIVITY_IPV6_LOCALNETWORK, c.told);
      ASSERT_TRUE(changes.WaitFor(2));
      EXPECT_TRUE(monitor.IsOnline());
    }
    EXPECT_FALSE(manager.Subscribed());
    EXPECT_EQ(manager.UnadvisedCookie(), c.hearsEvents ? FakeNetworkListManager::kCookie : 0);
    EXPECT_EQ(manager.References(), 0u);
  }
}

TEST(NetworkListMonitor, StartsFromTheManagersConnectivity) {
  FakeNetworkListManager manager(Events::Sent, NLM_CONNECTIVITY_DISCONNECTED);
  NetworkListMonitor monitor(fakeOptions(manager, 1h, 1h));
  EXPECT_FALSE(monitor.IsOnline());
}

// Without the manager nothing is known, and auto-connect must not wait for nothing.
TEST(NetworkListMonitor, WithoutAManagerReportsANetwork) {
  NetworkListMonitor monitor({[]() -> INetworkListManager* { return nullptr; }, 10ms, 10ms});
  EXPECT_TRUE(monitor.IsOnline());
  EXPECT_FALSE(monitor.HearsEvents());
}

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

int threadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

TEST(NetworkMonitorWin, SubscribesToTheNetworkListManagerAndAgreesWithIt) {
  std::optional<bool> connected = managerSaysConnected();
  int threadsBefore = threadsOfThisProcess();
  {
    NetworkListMonitor monitor;
    monitor.SetOnChange([] {});
    std::printf("the system's network list manager: %s, %s\n",
                monitor.HearsEvents() ? "subscribed to its events" : "polled",
                connected ? (*connected ? "connected" : "not connected") : "not to be had");
    EXPECT_GT(threadsOfThisProcess(), threadsBefore);  // the monitor's own
    EXPECT_EQ(monitor.HearsEvents(), connected.has_value());
    EXPECT_EQ(monitor.IsOnline(), connected.value_or(true));
  }  // a hang here fails the test by its time-out
  // Windows' COM may keep pool threads of its own for later; wine's keeps none, so any thread
  // left would be the monitor's.
  if (testing::UnderWine()) {
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
  }

  // The program's own way to it.
  std::shared_ptr<NetworkMonitor> monitor = SystemNetworkMonitor();
  EXPECT_EQ(monitor->IsOnline(), connected.value_or(true));
}

}  // namespace
}  // namespace dovetun
