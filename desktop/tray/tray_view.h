#pragma once

#include <cstdint>
#include <vector>

#include "desktop/live/live_runs.h"
#include "desktop/store/proxy_config.h"
#include "desktop/tray/tray.h"

namespace dovetun {

// Describes the listed configurations for the tray: one entry per configuration in list order,
// labelled "<name> — <state>"; a stopped one that another copy (not ownPid) publishes as live
// is kElsewhere, a stopped one with an error kFailed. The tooltip counts the running tunnels
// and names the failed and reconnecting ones' number; the icon is marked while there are any.
TrayView DescribeRuns(const std::vector<ProxyConfig>& configs, const LiveRuns& live,
                      std::int64_t ownPid);

}  // namespace dovetun
