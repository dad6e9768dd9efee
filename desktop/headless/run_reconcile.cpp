#include "desktop/headless/run_reconcile.h"

#include <algorithm>

namespace dovetun {
namespace {

// A run's own copy of a configuration: what it was started with, without the fields that the
// window writes while it runs or that only listings carry.
ProxyConfig runFields(ProxyConfig config) {
  config.Status.clear();
  config.ErrorMsg.clear();
  config.NextTryIn = -1;
  return config;
}

const ProxyConfig* findById(const std::vector<ProxyConfig>& configs, const std::string& id) {
  auto found = std::ranges::find(configs, id, &ProxyConfig::ID);
  return found == configs.end() ? nullptr : &*found;
}

}  // namespace

RunChanges ReconcileRuns(const std::vector<ProxyConfig>& running,
                         const std::vector<ProxyConfig>& file) {
  RunChanges changes;
  std::vector<ProxyConfig> wanted;
  for (const ProxyConfig& config : file) {
    // Records copied by hand may share an id: the first one is the one that runs.
    if (config.AutoStart && !findById(wanted, config.ID)) wanted.push_back(config);
  }
  for (const ProxyConfig& run : running) {
    if (!findById(wanted, run.ID)) changes.stops.push_back(run);
  }
  for (const ProxyConfig& config : wanted) {
    const ProxyConfig* run = findById(running, config.ID);
    if (!run) {
      changes.starts.push_back(config);
    } else if (runFields(*run) != runFields(config)) {
      changes.restarts.push_back(config);
    }
  }
  return changes;
}

}  // namespace dovetun
