// The resume reports, from a fake logind on a private bus standing in for the system bus (see
// CMakeLists.txt): PrepareForSleep(false) from the owner of org.freedesktop.login1 is a resume;
// PrepareForSleep(true), or the signal from anyone else, is not.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {
namespace {

// A connection of its own to the bus that DBUS_SYSTEM_BUS_ADDRESS names.
GDBusConnection* connectToBus() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool ownLogindName(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // the primary owner
}

void prepareForSleep(GDBusConnection* sender, bool sleeping) {
  g_dbus_connection_emit_signal(sender, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
  g_dbus_connection_flush_sync(sender, nullptr, nullptr);
}

// Polls condition every 10 ms for up to 10 s.
bool waitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(SleepMonitorTest, ReportsLogindsResumes) {
  GDBusConnection* logind = connectToBus();
  GDBusConnection* impostor = connectToBus();
  if (logind == nullptr || impostor == nullptr) GTEST_SKIP() << "no private system bus";
  ASSERT_TRUE(ownLogindName(logind));

  auto resumes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<SleepMonitor> monitor = SystemSleepMonitor();
  monitor->SetOnResume([resumes] { ++*resumes; });

  // The monitor subscribed on the process's shared system-bus connection before it returned;
  // the bus handles that connection's messages in order, so once a call made on it after the
  // subscription is answered, the monitor's match rule is in place.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  GVariant* id = g_dbus_connection_call_sync(
      shared, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_object_unref(shared);

  prepareForSleep(logind, false);
  ASSERT_TRUE(waitFor([&] { return *resumes == 1; }));
  // Signals of one sender arrive in order: once the last one counted, the others were seen.
  int before = *resumes;
  prepareForSleep(logind, true);
  prepareForSleep(impostor, false);
  prepareForSleep(logind, false);
  ASSERT_TRUE(waitFor([&] { return *resumes > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*resumes, before + 1);

  monitor->SetOnResume(nullptr);
  monitor.reset();
  g_object_unref(impostor);
  g_object_unref(logind);
}

}  // namespace
}  // namespace dovetun
