#pragma once

#include <memory>

#include "desktop/service/network_monitor.h"

namespace dovetun {

// Returns the desktop's own view of the network: GIO's network monitor on Linux (create it on
// the thread whose main loop runs, which delivers its changes), the network list manager's
// connectivity on Windows. Where neither can be had, a monitor that always reports a network.
std::shared_ptr<NetworkMonitor> SystemNetworkMonitor();

}  // namespace dovetun
