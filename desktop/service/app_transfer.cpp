// The App's operations that carry configurations and test them; see app.h.
#include <algorithm>

#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/runs/client_fields.h"
#include "desktop/service/app.h"
#include "desktop/store/config_manager.h"

namespace dovetun {

Result<std::string> App::ExportConfigs(const std::vector<std::string>& ids) {
  ready.wait();
  std::unique_lock lock(mu);
  reloadChangedFile();
  if (ids.empty()) return dovetun::ExportConfigs(cfgMgr->Configs);
  for (const std::string& id : ids) DOVETUN_TRY(cfgMgr->GetConfig(id));
  std::vector<ProxyConfig> chosen;
  for (const ProxyConfig& config : cfgMgr->Configs) {
    if (std::find(ids.begin(), ids.end(), config.ID) != ids.end()) chosen.push_back(config);
  }
  return dovetun::ExportConfigs(chosen);
}

Result<ImportPlan> App::ImportConfigs(const std::string& text) {
  ready.wait();
  std::unique_lock lock(mu);
  ImportPlan plan;
  DOVETUN_TRY(cfgMgr->Change([&]() -> Result<> {
    plan = DOVETUN_TRY(PlanImport(text, cfgMgr->Configs, ImportedAutoStart::kOff));
    for (const ProxyConfig& config : plan.added) cfgMgr->AddConfig(config);
    return {};
  }));
  return plan;
}

Result<std::string> App::DuplicateConfig(const std::string& id) {
  ready.wait();
  std::unique_lock lock(mu);
  std::string newId;
  DOVETUN_TRY(cfgMgr->ChangeConfig(
      id, ConfigManager::IfMissing::kFail, [&](ProxyConfig& source) -> Result<> {
        ProxyConfig copy = DuplicateOf(source, UnusedName(source.Name, cfgMgr->Configs));
        newId = copy.ID;
        cfgMgr->AddConfig(copy);
        return {};
      }));
  return newId;
}

CheckReport App::TestConnection(const std::string& id, const EditedFields& fields) {
  ready.wait();
  std::optional<std::string> runsWhere;
  if (!id.empty()) {
    LiveRuns others = OtherRuns(RunsFolder());
    std::optional<RunView> view = supervisor->View(id);
    if (view && view->state != RunState::kWaitingForNetwork &&
        view->state != RunState::kElsewhere) {
      runsWhere = "here";
    } else if (auto found = others.find(id); found != others.end()) {
      runsWhere = "in another copy (pid " + std::to_string(found->second.pid) + ")";
    }
  }
  ProxyConfig typed;
  SetEditedFields(typed, fields);
  return CheckConfiguration(ClientFieldsOf(typed, fields.Auth), std::move(runsWhere));
}

}  // namespace dovetun
