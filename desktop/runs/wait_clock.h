#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "common/context.h"

namespace dovetun {

// The time that the runs' waits follow (the network wait of auto-connect, the pauses between
// dials of a first connection and between reconnects); tests give one that moves only when told.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual TimePoint Now() = 0;
  // Calls done once, on executor, without blocking the caller: with true once deadline has come,
  // with false when ctx ended first (or had ended already). Called on executor.
  virtual void WaitUntil(TimePoint deadline, const ContextPtr& ctx, asio::any_io_executor executor,
                         std::function<void(bool)> done) = 0;
};

// Returns the system's steady clock.
std::shared_ptr<WaitClock> SteadyWaitClock();

}  // namespace dovetun
