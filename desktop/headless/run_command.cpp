#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/stop_signal.h"
#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_lookup.h"
#include "desktop/headless/tunnel_runs.h"
#include "desktop/metrics/metrics_address.h"
#include "desktop/metrics/metrics_server.h"
#include "desktop/network/system_network_monitor.h"
#include "desktop/network/system_sleep_monitor.h"

namespace dovetun {

int RunCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, {.withValue = {"metrics"}, .switches = {}});
  if (!parsed) return ReportMisuse("run: " + parsed.error().Text());
  std::optional<MetricsAddress> metricsAddress;
  if (auto given = parsed->values.find("metrics"); given != parsed->values.end()) {
    Result<MetricsAddress> address = ParseMetricsAddress(given->second);
    if (!address) return ReportMisuse("run: --metrics " + address.error().Text());
    metricsAddress = *address;
  }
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
  std::unique_ptr<MetricsServer> metrics;
  if (metricsAddress) {
    Result<std::unique_ptr<MetricsServer>> started = MetricsServer::Start(*metricsAddress);
    if (!started) return ReportFailure("run: " + started.error().Text());
    metrics = std::move(*started);
    Log("serving the metrics at http://" + metrics->Address() + "/metrics");
  }
  auto showMetrics = [&metrics](MetricsSource source) {
    if (metrics) metrics->SetSource(std::move(source));
  };
  Result<> ran = RunTunnels(configs, stop, SystemSleepMonitor(), SystemNetworkMonitorOnOwnThread(),
                            follow, showMetrics);
  if (!ran) return ReportFailure(ran.error().Text());
  return kExitDone;
}

}  // namespace dovetun
