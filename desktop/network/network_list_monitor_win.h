#pragma once

// The network list manager's connectivity, followed on a thread of its own: told by the manager's
// connectivity events where it sends them, read every few seconds where it does not.
// Windows-only.
#include <netlistmgr.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/network/network_monitor.h"

namespace dovetun {

// Makes the system's network list manager, or returns nullptr where there is none. Called on a
// thread in the multithreaded apartment.
INetworkListManager* MakeSystemNetworkListManager();

struct NetworkListOptions {
  // Makes the manager (with a reference for the monitor) on the monitor's thread.
  std::function<INetworkListManager*()> makeManager = MakeSystemNetworkListManager;
  // How often the connectivity is read when the manager sends no events.
  std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
  // How often it is read although events come: an event lost (the network list service restarted
  // and forgot its subscribers) then costs half a minute at most.
  std::chrono::milliseconds safetyInterval{std::chrono::seconds(30)};
};

class NetworkListMonitor final : public NetworkMonitor {
 public:
  // Returns once the connectivity has been read for the first time.
  explicit NetworkListMonitor(NetworkListOptions options = {});
  // Ends the subscription and the thread.
  ~NetworkListMonitor() override;
  NetworkListMonitor(const NetworkListMonitor&) = delete;
  NetworkListMonitor& operator=(const NetworkListMonitor&) = delete;

  bool IsOnline() override { return online.load(); }
  void SetOnChange(std::function<void()> callback) override;

  // Whether the manager's events tell of changes; otherwise the monitor polls, or, without a
  // manager, reports a network and never changes.
  bool HearsEvents() const { return hearsEvents.load(); }

  // Wakes the monitor's thread; shared with the event sink, which may outlive the monitor.
  struct Wakeup;

 private:
  void run(std::promise<void>& firstRead);
  void readAndTell(INetworkListManager* manager);

  NetworkListOptions options;
  std::shared_ptr<Wakeup> wakeup;
  std::atomic<bool> online{true};
  std::atomic<bool> hearsEvents{false};
  std::mutex callbackMu;
  std::function<void()> onChange;
  std::thread thread;
};

}  // namespace dovetun
