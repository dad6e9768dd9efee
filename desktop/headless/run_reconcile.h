#pragma once

#include <string>
#include <vector>

#include "desktop/store/proxy_config.h"

namespace dovetun {

// What a run of the flagged configurations does when the file changes.
struct RunChanges {
  std::vector<ProxyConfig> starts;    // flagged now, not running: started
  std::vector<ProxyConfig> stops;     // running, no longer flagged or no longer in the file
  std::vector<ProxyConfig> restarts;  // running with other fields: stopped, then started anew
};

// Compares the configurations that run (as they were started) with the file's list as it is now:
// the ones flagged for auto-connect should run, each with the fields it has now. Records are
// matched by id; a record whose fields that a run uses (every stored field but its status and
// error) changed is restarted with its new ones. The file's order is kept within each list.
RunChanges ReconcileRuns(const std::vector<ProxyConfig>& running,
                         const std::vector<ProxyConfig>& file);

}  // namespace dovetun
