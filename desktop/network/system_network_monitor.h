#pragma once

#include <memory>

#include "desktop/network/network_monitor.h"

namespace dovetun {

// Returns the desktop's own view of the network: GIO's network monitor on Linux (create it on
// the thread whose main loop runs, which delivers its changes), the network list manager's
// connectivity on Windows. Where neither can be had, a monitor that always reports a network.
std::shared_ptr<NetworkMonitor> SystemNetworkMonitor();

// The same view for a program that runs no main loop of its own: on Linux GIO's monitor is
// created and served on a thread of its own, for as long as the returned monitor lives.
std::shared_ptr<NetworkMonitor> SystemNetworkMonitorOnOwnThread();

}  // namespace dovetun
