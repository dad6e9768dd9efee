#include <iostream>
#include <vector>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_table.h"
#include "desktop/headless/live_listing.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/store/config_json.h"

namespace dovetun {

int ListCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, {.withValue = {}, .switches = {"json"}});
  if (!parsed) return ReportMisuse("list: " + parsed.error().Text());
  if (!parsed->operands.empty()) return ReportMisuse("list takes no operands");

  Result<ConfigManager> store = LoadForReading();
  if (!store) return ReportFailure("list: " + store.error().Text());
  LiveRuns live = OtherRuns(RunsFolder());
  // A configuration that a live copy of the program runs is running there, whatever the file says.
  std::vector<ProxyConfig> configs = store->Configs;
  for (ProxyConfig& config : configs) {
    if (live.contains(config.ID)) config.Status = kStatusRunning;
  }
  if (parsed->Has("json")) {
    Result<std::string> text = FormatConfigs(configs, KeyForm::kLeftOut);
    if (!text) return ReportFailure(text.error().Text());
    std::cout << WithLiveMembers(*text, configs, live) << '\n';
    return kExitDone;
  }
  if (store->Configs.empty()) {
    std::cout << "no configurations in " << store->FilePath() << '\n';
    return kExitDone;
  }
  std::cout << FormatConfigTable(configs);
  if (std::string lines = FormatLiveLines(configs, live); !lines.empty()) {
    std::cout << '\n' << lines;
  }
  return kExitDone;
}

}  // namespace dovetun
