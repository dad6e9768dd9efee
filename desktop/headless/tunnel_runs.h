#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "desktop/network/network_monitor.h"
#include "desktop/network/sleep_monitor.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// Runs each configuration with a tunnel client of its own, as tasks of one RunSupervisor, until
// stop ends or every run has failed. A first dial of the server that fails at the network level (no
// route, name not resolved, refused) is made again after 1 s, then after pauses that double, for up
// to two minutes. Writes "starting <name> (<id>) ..." as each run begins and
// "<name> (<id>) failed: <error>" when one fails (a key that cannot be decrypted fails its run
// at once); the other runs go on, and a failed run is not started again. Writes nothing to the
// configuration file; the registered runs and their figures are published for other copies of the
// program (see RunBoard) while RunTunnels goes on. Succeeds once stop has ended: the runs are then
// cancelled and waited for a few seconds (a run still dialling may take longer and is left behind).
// Otherwise fails with "<name>: <error>" for a single configuration, or
// "every run failed: <name>: <error>; ...".
// A configuration that another live copy of the program runs is not started here: "<name> (<id>)
// is run by process N; not started here" is written, and it starts once that copy lets go of it.
// A configuration flagged to reconnect is started again once it had registered and then ended by
// itself (see RunSupervisor), at once after sleep reports a resume or network reports that the
// network came; each try is written to the log, and such a run fails only when its first try
// does.
// With follow (the configuration file's path), the runs follow the file (see ConfigWatcher) and
// SIGHUP: after each change it is read again; configurations flagged for auto-connect since
// start, ones no longer flagged or no longer in the file stop, and ones whose fields changed
// start again with their new fields (see ReconcileRuns); each change is written to the log. A file
// that cannot be read then leaves the runs as they are, and the log says why.
Result<> RunTunnels(const std::vector<ProxyConfig>& configs, const ContextPtr& stop,
                    const std::shared_ptr<SleepMonitor>& sleep = NoSleepMonitor(),
                    const std::shared_ptr<NetworkMonitor>& network = AlwaysOnline(),
                    const std::string& follow = "");

// Returns "<name> (<id>)", how the runner's lines name a configuration.
std::string RunLabel(const ProxyConfig& config);

}  // namespace dovetun
