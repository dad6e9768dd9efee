#pragma once

#include <chrono>
#include <memory>

#include "common/context.h"

namespace dovetun {

// The time that the service's waits follow (the network wait of auto-connect, the pauses between
// dials of its first connection); tests give one that moves only when told.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until deadline or until ctx ends; returns false when ctx ended first.
  virtual bool SleepUntil(TimePoint deadline, const ContextPtr& ctx) = 0;
};

// Returns the system's steady clock.
std::shared_ptr<WaitClock> SteadyWaitClock();

}  // namespace dovetun
