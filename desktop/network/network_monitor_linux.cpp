// GIO's network monitor: NetworkManager's state where it runs, else the kernel's routes
// (netlink), or the portal inside a sandbox.
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "desktop/network/main_loop_thread_linux.h"
#include "desktop/network/system_network_monitor.h"

namespace dovetun {
namespace {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  explicit GioNetworkMonitor(GNetworkMonitor* monitor)
      : monitor(monitor), online(g_network_monitor_get_network_available(monitor) != FALSE) {
    handler = g_signal_connect(monitor, "network-changed", G_CALLBACK(networkChanged), this);
  }
  ~GioNetworkMonitor() override { g_signal_handler_disconnect(monitor, handler); }

  bool IsOnline() override { return online.load(); }

  void SetOnChange(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onChange = std::move(callback);
  }

 private:
  // Runs in the main context that was current where the monitor was first asked for.
  static void networkChanged(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* self = static_cast<GioNetworkMonitor*>(data);
    self->online = available != FALSE;
    std::lock_guard lock(self->mu);
    if (self->onChange) self->onChange();
  }

  GNetworkMonitor* monitor;  // GIO's singleton, never freed
  gulong handler = 0;
  std::atomic<bool> online;
  std::mutex mu;
  std::function<void()> onChange;
};

// GIO's monitor delivers its changes in the main context that was current where it was first
// asked for: here that of a thread that runs nothing else.
class OwnThreadNetworkMonitor final : public NetworkMonitor {
 public:
  OwnThreadNetworkMonitor() : serving([this] { monitor = SystemNetworkMonitor(); }) {}

  bool IsOnline() override { return monitor->IsOnline(); }
  void SetOnChange(std::function<void()> callback) override {
    monitor->SetOnChange(std::move(callback));
  }

 private:
  std::shared_ptr<NetworkMonitor> monitor;  // set before the constructor returns
  MainLoopThread serving;
};

}  // namespace

std::shared_ptr<NetworkMonitor> SystemNetworkMonitorOnOwnThread() {
  return std::make_shared<OwnThreadNetworkMonitor>();
}

std::shared_ptr<NetworkMonitor> SystemNetworkMonitor() {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  if (monitor == nullptr) return AlwaysOnline();
  return std::make_shared<GioNetworkMonitor>(monitor);
}

}  // namespace dovetun
