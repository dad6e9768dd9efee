#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "client/dial_retry.h"
#include "common/context.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// The retry of an auto-connected run's first dial, just after the network came (names and
// routes often lag it): again after 1 s, then after pauses that double, up to a last attempt at
// the bound counted from the policy's creation; no more once ctx (the run) has ended. Before
// each pause, onWait (when given) is told the failed dial's error and the time of the next one.
class FirstDialRetry final : public DialRetry {
 public:
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::minutes kBound{2};
  using WaitObserver = std::function<void(const Error& dialError, WaitClock::TimePoint nextTry)>;

  FirstDialRetry(std::shared_ptr<WaitClock> clock, ContextPtr ctx, WaitObserver onWait = {});

  bool Again(const Error& dialError) override;
  void Connected() override { connected = true; }
  // Tells whether the control connection was opened.
  bool HasConnected() const { return connected.load(); }

 private:
  std::shared_ptr<WaitClock> clock;
  ContextPtr ctx;
  WaitObserver onWait;
  WaitClock::TimePoint deadline;
  WaitClock::Duration pause = kFirstPause;
  std::atomic<bool> connected{false};
};

}  // namespace dovetun
