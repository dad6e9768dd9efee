// logind's PrepareForSleep(false), sent on the system bus as the machine resumes.
#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/network/main_loop_thread_linux.h"
#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {
namespace {

// Turns logind's sleep signal into one resume callback. Construction starts a listener thread that
// subscribes before its loop runs; the handler there drops everything but a resume and calls
// onResume under mu. Destruction unsubscribes on that same thread.
class LogindSleepMonitor final : public SleepMonitor {
 public:
  // The subscription delivers its signals in the main context current where it was made: the
  // listener's.
  explicit LogindSleepMonitor(GDBusConnection* bus) : bus(bus) {
    listener.emplace([this] { subscribe(); }, [this] { unsubscribe(); });
  }
  ~LogindSleepMonitor() override {
    // Waits for unsubscribe and the end of the thread, so that no handler can still be using this
    // object or the bus when the reference is dropped.
    listener.reset();
    g_object_unref(bus);
  }

  void SetOnResume(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onResume = std::move(callback);
  }

 private:
  void subscribe() {
    subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep, this,
        nullptr);
  }
  void unsubscribe() { g_dbus_connection_signal_unsubscribe(bus, subscription); }

  static void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
    gboolean sleeping = TRUE;
    // g_variant_get needs a matching type, so other signatures are dropped first. A payload of
    // (true), sent before sleep, stops at the next check; (false) reaches the callback.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping) return;
    auto* self = static_cast<LogindSleepMonitor*>(data);
    // Held during the call, so the callback must not call SetOnResume, which takes the same lock.
    std::lock_guard lock(self->mu);
    if (self->onResume) self->onResume();
  }

  GDBusConnection* bus;
  guint subscription = 0;
  std::mutex mu;
  std::function<void()> onResume;
  std::optional<MainLoopThread> listener;
};

}  // namespace

std::shared_ptr<SleepMonitor> SystemSleepMonitor() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return NoSleepMonitor();
  return std::make_shared<LogindSleepMonitor>(bus);
}

}  // namespace dovetun
