#pragma once

#include <functional>
#include <memory>

namespace dovetun {

// What the system says about network connectivity. The platform files implement it (GIO's
// network monitor, the Windows network list manager); the service only reads it.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // Tells whether the system reports a usable network (a route beyond this machine).
  virtual bool IsOnline() = 0;
  // Calls onChange, on any thread, whenever IsOnline may have changed; replaces an earlier
  // callback, and none stops the calls. Once it has returned, a replaced callback no longer runs.
  virtual void SetOnChange(std::function<void()> onChange) = 0;
};

// Returns a monitor that always reports a network, for systems and tests without one.
std::shared_ptr<NetworkMonitor> AlwaysOnline();

}  // namespace dovetun
