#include "desktop/runs/network_waiter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dovetun {

NetworkWaiter::NetworkWaiter(std::shared_ptr<NetworkMonitor> monitor,
                             std::shared_ptr<WaitClock> clock)
    : monitor(std::move(monitor)), clock(std::move(clock)) {
  this->monitor->SetOnChange([this] { networkChanged(); });
}

NetworkWaiter::~NetworkWaiter() { monitor->SetOnChange(nullptr); }

bool NetworkWaiter::WaitOnline(const ContextPtr& ctx, WaitClock::Duration bound) {
  const WaitClock::TimePoint deadline = clock->Now() + bound;
  ContextPtr wake = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    wakes.push_back(wake);
  }
  // Asked after subscribing, so a change between the two is not missed.
  if (monitor->IsOnline()) wake->Cancel();
  clock->SleepUntil(deadline, wake);
  {
    std::lock_guard lock(mu);
    wakes.erase(std::find(wakes.begin(), wakes.end(), wake));
  }
  return !ctx->IsDone();
}

void NetworkWaiter::networkChanged() {
  if (!monitor->IsOnline()) return;
  std::vector<ContextPtr> toWake;
  {
    std::lock_guard lock(mu);
    toWake = wakes;
  }
  for (const ContextPtr& wake : toWake) wake->Cancel();
  retries.Wake();
}

}  // namespace dovetun
