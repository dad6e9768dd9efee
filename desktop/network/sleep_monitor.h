#pragma once

#include <functional>
#include <memory>

namespace dovetun {

// Tells when the machine has resumed from sleep. The platform files implement it (logind's
// PrepareForSleep signal, Windows' power broadcasts).
class SleepMonitor {
 public:
  virtual ~SleepMonitor() = default;
  // Calls onResume, on any thread, after each resume; replaces an earlier callback. Once it has
  // returned, a replaced callback no longer runs.
  virtual void SetOnResume(std::function<void()> onResume) = 0;
};

// Returns a monitor that never reports a resume, for systems and tests without one.
std::shared_ptr<SleepMonitor> NoSleepMonitor();

}  // namespace dovetun
