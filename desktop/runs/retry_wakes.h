#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// Lets runs flagged to reconnect try again at once when there is reason to: the network came
// back, or the machine resumed from sleep. Thread-safe.
class RetryWakes {
 public:
  // Which wakes have happened so far.
  using Mark = std::uint64_t;
  Mark Now();
  // Blocks until deadline on clock, until Wake or Resumed, or until ctx ends; returns false only
  // when ctx ended. Returns at once when a wake came after since: a wake that came while the try
  // before this sleep ran is not lost.
  bool SleepUntil(WaitClock& clock, WaitClock::TimePoint deadline, const ContextPtr& ctx,
                  Mark since);
  // Ends every sleep now.
  void Wake();
  // Ends every sleep now, and cancels every watched connection: after a sleep of the machine, a
  // control connection may be dead without either end knowing yet.
  void Resumed();
  // Watches a try's context until Unwatch, for Resumed to cancel.
  void Watch(const ContextPtr& attempt);
  void Unwatch(const ContextPtr& attempt);

 private:
  std::mutex mu;
  Mark wakes = 0;
  std::vector<ContextPtr> sleeps;    // one per sleeping run, cancelled to wake it
  std::vector<ContextPtr> attempts;  // the watched tries
};

}  // namespace dovetun
