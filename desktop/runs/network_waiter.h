#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "desktop/network/network_monitor.h"
#include "desktop/runs/retry_wakes.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// Lets tasks wait until the system reports a network. Subscribes to the monitor for its own
// lifetime; destroy it only once no task waits in it.
class NetworkWaiter {
 public:
  NetworkWaiter(std::shared_ptr<NetworkMonitor> monitor, std::shared_ptr<WaitClock> clock);
  ~NetworkWaiter();
  NetworkWaiter(const NetworkWaiter&) = delete;
  NetworkWaiter& operator=(const NetworkWaiter&) = delete;

  bool IsOnline() { return monitor->IsOnline(); }
  // Blocks until the monitor reports a network, bound has passed on the clock, or ctx ends;
  // returns false only when ctx ended.
  bool WaitOnline(const ContextPtr& ctx, WaitClock::Duration bound);
  // The pauses of runs flagged to reconnect, which the monitor's report of a network ends.
  RetryWakes& Retries() { return retries; }

 private:
  void networkChanged();

  std::shared_ptr<NetworkMonitor> monitor;
  std::shared_ptr<WaitClock> clock;
  std::mutex mu;
  std::vector<ContextPtr> wakes;  // one per waiting task, ended when the network comes
  RetryWakes retries;
};

}  // namespace dovetun
