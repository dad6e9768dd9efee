// GIO's network monitor as the service sees it, in a network namespace of the test's own (see
// CMakeLists.txt): only loopback reads as no network; a default route through an interface that
// drops everything reads as a network, and the change is reported.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "desktop/network/system_network_monitor.h"

namespace dovetun {
namespace {

// Runs the main context, which delivers the monitor's changes, until condition holds or 10 s
// have passed; returns whether it holds.
bool RunUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10'000);
  }
  return true;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(NetworkMonitorLinux, FollowsTheDefaultRoute) {
  const char* kind = std::getenv("GIO_USE_NETWORK_MONITOR");
  if (kind == nullptr || std::string(kind) != "netlink" ||
      std::getenv("DOVETUN_OWN_NETNS") == nullptr) {
    GTEST_SKIP() << "runs in a network namespace of its own, with the netlink monitor";
  }
  std::shared_ptr<NetworkMonitor> monitor = SystemNetworkMonitor();
  std::atomic<int> changes{0};
  monitor->SetOnChange([&] { ++changes; });
  EXPECT_FALSE(monitor->IsOnline()) << "loopback alone is no network";

  if (!Shell("ip link add i0 type ifb 2>/dev/null")) GTEST_SKIP() << "no ifb interfaces here";
  ASSERT_TRUE(
      Shell("ip link set i0 up && ip addr add 10.254.0.1/24 dev i0 && "
            "ip route add default dev i0"));
  EXPECT_TRUE(RunUntil([&] { return monitor->IsOnline(); }));
  EXPECT_GT(changes.load(), 0);

  int before = changes.load();
  ASSERT_TRUE(Shell("ip route del default dev i0"));
  EXPECT_TRUE(RunUntil([&] { return !monitor->IsOnline(); }));
  EXPECT_GT(changes.load(), before);

  monitor->SetOnChange(nullptr);
  before = changes.load();
  ASSERT_TRUE(Shell("ip route add default dev i0"));
  EXPECT_TRUE(RunUntil([&] { return monitor->IsOnline(); }));
  EXPECT_EQ(changes.load(), before) << "a removed callback is not called";
}

}  // namespace
}  // namespace dovetun
