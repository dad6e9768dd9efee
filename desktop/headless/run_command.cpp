#include <algorithm>
#include <vector>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_lookup.h"
#include "common/stop_signal.h"
#include "desktop/headless/tunnel_runs.h"
#include "desktop/network/system_network_monitor.h"
#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {

int RunCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("run: " + parsed.error().Text());
  // Before anything may start a thread (the keyring's client does), so the signals reach one.
  ContextPtr stop = StopOnSignal();

  Result<ConfigManager> loaded = LoadForReading();
  // Not a misuse: the service is started again, and the file may be readable then.
  if (!loaded) return ReportFailure("run: " + loaded.error().Text());
  ConfigManager& store = *loaded;
  std::vector<std::size_t> chosen;
  for (const std::string& nameOrId : parsed->operands) {
    Result<std::size_t> found = FindConfig(store.Configs, nameOrId);
    if (!found) return ReportMisuse("run: " + found.error().Text());
    if (std::ranges::find(chosen, *found) == chosen.end()) chosen.push_back(*found);
  }
  if (parsed->operands.empty()) {
    for (std::size_t index = 0; index < store.Configs.size(); ++index) {
      if (store.Configs[index].AutoStart) chosen.push_back(index);
    }
    if (chosen.empty()) {
      return ReportMisuse(
          "run: no configuration is flagged for auto-connect; name the ones to run, or flag one "
          "with set-auto-connect");
    }
  }
  std::vector<ProxyConfig> configs;
  for (std::size_t index : chosen) configs.push_back(store.Configs[index]);
  // Without names the flagged ones run, and follow the file as it changes.
  const std::string follow = parsed->operands.empty() ? getConfigPath() : std::string();
  Result<> ran =
      RunTunnels(configs, stop, SystemSleepMonitor(), SystemNetworkMonitorOnOwnThread(), follow);
  if (!ran) return ReportFailure(ran.error().Text());
  return kExitDone;
}

}  // namespace dovetun
