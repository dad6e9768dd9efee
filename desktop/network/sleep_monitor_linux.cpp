// logind's PrepareForSleep(false), sent on the system bus as the machine resumes.
#include <gio/gio.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {
namespace {

class LogindSleepMonitor final : public SleepMonitor {
 public:
  explicit LogindSleepMonitor(GDBusConnection* bus)
      : bus(bus), context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    listener =
        std::thread([this, subscribed = std::move(subscribed)]() mutable { listen(subscribed); });
    ready.wait();
  }
  ~LogindSleepMonitor() override {
    // A queued source rather than g_main_context_invoke, which may call at once, before the
    // loop runs, and so be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    listener.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    g_object_unref(bus);
  }

  void SetOnResume(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onResume = std::move(callback);
  }

 private:
  // The subscription delivers its signals in the main context current where it was made.
  void listen(std::promise<void>& subscribed) {
    g_main_context_push_thread_default(context);
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep, this,
        nullptr);
    subscribed.set_value();
    g_main_loop_run(loop);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context);
  }

  static void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
    gboolean sleeping = TRUE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping) return;
    auto* self = static_cast<LogindSleepMonitor*>(data);
    std::lock_guard lock(self->mu);
    if (self->onResume) self->onResume();
  }

  GDBusConnection* bus;
  GMainContext* context;
  GMainLoop* loop;
  std::thread listener;
  std::mutex mu;
  std::function<void()> onResume;
};

}  // namespace

std::shared_ptr<SleepMonitor> SystemSleepMonitor() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return NoSleepMonitor();
  return std::make_shared<LogindSleepMonitor>(bus);
}

}  // namespace dovetun
