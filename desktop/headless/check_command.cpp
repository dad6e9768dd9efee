// check: the connection test of one stored configuration; writes nothing to the file.
#include <iostream>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_lookup.h"
#include "desktop/headless/logged_name.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/runs/client_fields.h"
#include "desktop/runs/config_check.h"

namespace dovetun {
namespace {

void printStep(std::string_view name, const CheckStep& step) {
  static constexpr const char* kOutcomes[] = {"ok", "failed", "skipped"};
  std::cout << name << ": " << kOutcomes[static_cast<int>(step.outcome)] << ": "
            << LoggedName(step.text) << '\n';
}

}  // namespace

int CheckCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("check: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("check takes one NAME-OR-ID");
  Result<ConfigManager> store = LoadForReading();
  if (!store) return ReportFailure("check: " + store.error().Text());
  Result<std::size_t> found = FindConfig(store->Configs, parsed->operands.front());
  if (!found) return ReportMisuse("check: " + found.error().Text());
  const ProxyConfig& config = store->Configs[*found];
  Result<std::string> auth = UsableAuth(config);
  if (!auth) return ReportFailure("check: " + auth.error().Text());

  std::optional<std::string> runsWhere;
  LiveRuns live = OtherRuns(RunsFolder());
  if (auto run = live.find(config.ID); run != live.end()) {
    runsWhere = "in another copy (pid " + std::to_string(run->second.pid) + ")";
  }
  CheckReport report = CheckConfiguration(ClientFieldsOf(config, std::move(*auth)), runsWhere);
  printStep("server", report.server);
  printStep("local service", report.local);
  if (report.Passed()) return kExitDone;
  return ReportFailure("check: " + LoggedName(config.Name) + " did not pass");
}

}  // namespace dovetun
