#pragma once

#include <chrono>
#include <functional>

#include "desktop/runs/wait_clock.h"

namespace dovetun {

// The pauses between the tries of a run flagged to reconnect: about kFirstPause first, then
// doubling up to kCap, each shortened by up to a quarter at random so that the clients of one
// restarted server do not all come back at the same moment; back to the first pause once a run
// has stayed registered for kSteady.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kCap{60};
  static constexpr std::chrono::minutes kSteady{1};

  // jitter returns a number in [0, 1); an empty one draws it at random.
  explicit ReconnectBackoff(std::function<double()> jitter = {});

  // The pause before the next try; each call doubles the next one, up to kCap.
  WaitClock::Duration NextPause();
  // A run that had registered at registeredAt ended at endedAt.
  void RunEnded(WaitClock::TimePoint registeredAt, WaitClock::TimePoint endedAt);

 private:
  std::function<double()> jitter;
  WaitClock::Duration base = kFirstPause;
};

}  // namespace dovetun
