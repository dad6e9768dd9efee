#include "desktop/service/app.h"

#include <algorithm>
#include <utility>

#include "client/client.h"
#include "common/log.h"
#include "desktop/launch_at_login/launch_at_login.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/logs/log_file.h"
#include "desktop/runs/client_fields.h"
#include "desktop/service/error_explanation.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/field_limits.h"
#include "desktop/store/key_protection.h"

namespace dovetun {

namespace {

// Fills only the empty members, so the rest of the class can use all four without testing for
// null.
AppEnvironment withDefaults(AppEnvironment environment) {
  if (!environment.network) environment.network = AlwaysOnline();
  if (!environment.notifier) environment.notifier = SilentNotifier();
  if (!environment.clock) environment.clock = SteadyWaitClock();
  if (!environment.sleep) environment.sleep = NoSleepMonitor();
  return environment;
}

// A change to a record the page showed fails when the record is gone; one the page did not
// know of (deleted elsewhere before the file was read again) changes nothing.
ConfigManager::IfMissing ifMissing(bool known) {
  return known ? ConfigManager::IfMissing::kFail : ConfigManager::IfMissing::kSkip;
}

}  // namespace

// Reports the runs' events on the reports thread: to the listing, the file and the user.
class App::Reports final : public RunEvents {
 public:
  explicit Reports(App& app) : app(app) {}

  void Starting(const std::string&, int) override {}
  // The page shows such a configuration as run by the other copy, from its published runs.
  void Elsewhere(const std::string&, std::int64_t) override {}
  void Dropped(const std::string& id, const Error& error) override {
    app.post([&app = app, id, text = error.Text()] {
      app.environment.notifier->Notify(app.nameOf(id), Explained("reconnecting: " + text));
    });
  }
  // Stored before the pause begins, so a listing during the pause shows it.
  void Waiting(const std::string& id, const Error& error, WaitClock::TimePoint) override {
    std::unique_lock lock(app.mu);
    if (app.supervisor->View(id)) app.storeRunError(id, error.Text());
  }
  void Back(const std::string& id) override {
    app.post([&app = app, id] {
      std::string name = app.nameOf(id);
      {
        std::unique_lock lock(app.mu);
        if (!app.supervisor->View(id)) return;
        app.storeRunError(id, "");
      }
      app.environment.notifier->Notify(name, "reconnected");
    });
  }
  // A run that never came up has its error on the card; one that was up is notified too.
  void Failed(const std::string& id, const Error& error, bool registered) override {
    app.post([&app = app, id, error, registered] { app.reportFailure(id, error, registered); });
  }

 private:
  App& app;
};

App::App() : App(AppEnvironment{}) {}

App::App(AppEnvironment given)
    : environment(withDefaults(std::move(given))),
      reportsThread([this] { reportsLoop(); }),
      reports(std::make_unique<Reports>(*this)) {
  RunPolicy policy{
      .networkWaitBound = kNetworkWaitBound,
      .stillFlagged =
          [this](const std::string& id) { return flagged(id, &ProxyConfig::Reconnect); },
      .stillAutoStart =
          [this](const std::string& id) { return flagged(id, &ProxyConfig::AutoStart); },
      .claims = ClaimsFolder(),
  };
  supervisor = std::make_unique<RunSupervisor>(
      RunSystem{
          .network = environment.network, .sleep = environment.sleep, .clock = environment.clock},
      std::move(policy), *reports);
}

bool App::flagged(const std::string& id, bool ProxyConfig::*flag) {
  std::shared_lock lock(mu);
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  return found && (*found)->*flag;
}

App::~App() {
  // Its thread reads the supervisor's runs.
  Withdraw();
  // The reports still queued then find no runs, and start none.
  supervisor->Close();
  {
    std::lock_guard lock(reportsMu);
    reportsEnding = true;
  }
  reportsChanged.notify_all();
  reportsThread.join();
}

void App::post(std::function<void()> work) {
  {
    std::lock_guard lock(reportsMu);
    reportQueue.push_back(std::move(work));
  }
  reportsChanged.notify_all();
}

void App::reportsLoop() {
  std::unique_lock lock(reportsMu);
  for (;;) {
    reportsChanged.wait(lock, [this] { return reportsEnding || !reportQueue.empty(); });
    if (reportQueue.empty()) return;
    std::function<void()> work = std::move(reportQueue.front());
    reportQueue.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

void App::startup(ContextPtr appContext) {
  ctx = std::move(appContext);
  std::vector<std::string> autoStartIds;
  {
    std::unique_lock lock(mu);
    cfgMgr = std::make_unique<ConfigManager>(getConfigPath());
    Result<> loaded = cfgMgr->Load();
    auto clearErrors = [this]() -> Result<> {
      for (ProxyConfig& config : cfgMgr->Configs) config.ErrorMsg.clear();
      return {};
    };
    // An unreadable file is left as it is.
    if (loaded) {
      logFailedSave(cfgMgr->Change(clearErrors));
    } else {
      (void)clearErrors();
    }
    for (const ProxyConfig& config : cfgMgr->Configs) {
      if (config.AutoStart) autoStartIds.push_back(config.ID);
    }
  }
  ready.count_down();
  {
    std::lock_guard lock(boardMu);
    if (!withdrawn) {
      board = std::make_unique<RunBoard>(RunsFolder(), [this] { return supervisor->Figures(); });
    }
  }
  // On the reports thread: reading a key may wait for the keyring.
  post([this, autoStartIds = std::move(autoStartIds)] {
    for (const std::string& id : autoStartIds) {
      if (Result<> started = startRun(id, StartKind::kAuto); !started) {
        reportFailure(id, started.error(), true);
      }
    }
  });
}

std::optional<App::LoadFailure> App::GetLoadFailure() {
  ready.wait();
  std::shared_lock lock(mu);
  std::optional<ConfigManager::LoadFailure> failure = cfgMgr->PendingLoadFailure();
  if (!failure) return std::nullopt;
  return LoadFailure{std::move(failure->error), std::move(failure->copyPath)};
}

std::vector<ProxyConfig> App::ListConfigs() {
  ready.wait();
  {
    // The usual case, an unchanged file, needs only the shared lock, so listings do not hold each
    // other up. Reading the file again changes the records and the tables and needs the exclusive
    // lock; a shared_mutex cannot be upgraded, so the lock is dropped and taken anew.
    std::shared_lock lock(mu);
    if (!cfgMgr->FileChanged()) return listing();
  }
  std::unique_lock lock(mu);
  reloadChangedFile();
  return listing();
}

LiveRuns App::ListLive() {
  ready.wait();
  LiveRuns own;
  {
    std::lock_guard lock(boardMu);
    if (board) own = board->Own();
  }
  // Read off mu: the files of copies that have ended are removed on the way.
  LiveRuns others = OtherRuns(RunsFolder());
  LiveRuns live;
  std::shared_lock lock(mu);
  for (const ProxyConfig& config : cfgMgr->Configs) {
    std::optional<RunView> view = supervisor->View(config.ID);
    if (view && view->state == RunState::kWaitingForNetwork) continue;
    bool runsHere = view && view->state != RunState::kElsewhere;
    const LiveRuns& source = runsHere ? own : others;
    if (auto found = source.find(config.ID); found != source.end()) live[config.ID] = found->second;
  }
  return live;
}

std::vector<ProxyConfig> App::listing() {
  std::vector<ProxyConfig> copies = cfgMgr->Configs;
  for (ProxyConfig& copy : copies) {
    std::optional<RunView> view = supervisor->View(copy.ID);
    copy.Status = kStatusStopped;
    if (view && view->state == RunState::kWaitingForNetwork) copy.Status = kStatusWaiting;
    if (view && (view->state == RunState::kDialling || view->state == RunState::kRunning)) {
      copy.Status = kStatusRunning;
    }
    if (view && view->state == RunState::kReconnecting) {
      copy.Status = kStatusReconnecting;
      auto left = std::chrono::ceil<std::chrono::seconds>(view->nextTry - environment.clock->Now());
      copy.NextTryIn = static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 0));
    }
    copy.ProtectedAuth.clear();  // the page has the plain key
  }
  return copies;
}

void App::reloadChangedFile() {
  if (!cfgMgr->FileChanged()) return;
  // A file that fails to load is kept by the next save, as at start-up.
  (void)cfgMgr->Reload();
  // A run whose record was deleted elsewhere has no card left to stop it from.
  for (const std::string& id : supervisor->Ids()) {
    if (!cfgMgr->GetConfig(id)) supervisor->Stop(id);
  }
}

Result<std::string> App::AddConfig(EditedFields fields) {
  DOVETUN_TRY(CheckFieldLengths(fields));
  ProxyConfig config;
  config.ID = generateID();
  SetEditedFields(config, std::move(fields));
  config.AutoStart = false;
  config.Status = kStatusStopped;
  // Protected here, off mu: the first protection may wait for the keyring.
  if (!config.Auth.empty()) {
    Result<std::string> protectedKey = ProtectKey(config.Auth);
    if (!protectedKey) return Fail(std::move(protectedKey).error());
    config.ProtectedAuth = std::move(*protectedKey);
  }
  ready.wait();
  std::unique_lock lock(mu);
  DOVETUN_TRY(cfgMgr->Change([&]() -> Result<> {
    cfgMgr->AddConfig(config);
    return {};
  }));
  return config.ID;
}

Result<> App::DeleteConfig(const std::string& id) {
  ready.wait();
  std::unique_lock lock(mu);
  reloadChangedFile();
  DOVETUN_TRY(cfgMgr->CheckNotShared(id));
  supervisor->Stop(id);
  return cfgMgr->Change([&]() -> Result<> {
    DOVETUN_TRY(cfgMgr->CheckNotShared(id));
    cfgMgr->DeleteConfig(id);
    return {};
  });
}

Result<> App::UpdateConfig(const std::string& id, EditedFields fields) {
  DOVETUN_TRY(CheckFieldLengths(fields));
  std::string newAuth = fields.Auth;
  return updateFields(id, newAuth,
                      [&](const ProxyConfig&) -> Result<EditedFields> { return fields; });
}

Result<> App::UpdateConfig(const std::string& id, const EditedFields& opened, EditedFields edited) {
  DOVETUN_TRY(CheckFieldLengths(edited));
  std::string newAuth = edited.Auth == opened.Auth ? std::string() : edited.Auth;
  return updateFields(id, newAuth, [&](const ProxyConfig& current) -> Result<EditedFields> {
    EditedFields merged = EditedFieldsOf(current);
    for (std::string EditedFields::*field :
         {&EditedFields::Name, &EditedFields::ServerAddr, &EditedFields::TunnelAddr,
          &EditedFields::LocalAddr, &EditedFields::Subdomain, &EditedFields::Proto,
          &EditedFields::ProxyPort, &EditedFields::Auth}) {
      if (edited.*field == opened.*field) continue;
      if (merged.*field != opened.*field && merged.*field != edited.*field) {
        return Fail(kChangedElsewhere);
      }
      merged.*field = edited.*field;
    }
    return merged;
  });
}

Result<> App::updateFields(const std::string& id, const std::string& newAuth,
                           const std::function<Result<EditedFields>(const ProxyConfig&)>& merge) {
  ready.wait();
  // A new key is protected here, off mu: the first protection may wait for the keyring.
  std::string protectedKey;
  if (!newAuth.empty() && storedAuth(id) != newAuth) {
    Result<std::string> protectedNow = ProtectKey(newAuth);
    if (!protectedNow) return Fail(std::move(protectedNow).error());
    protectedKey = std::move(*protectedNow);
  }
  std::optional<StartKind> restart;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    // Known before the file is read again: a record deleted elsewhere since is not found.
    bool known = cfgMgr->GetConfig(id).has_value();
    reloadChangedFile();
    // A refusal leaves the run alone; the change below checks again on the file as it is then.
    DOVETUN_TRY(cfgMgr->CheckNotShared(id));
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id)) (void)DOVETUN_TRY(merge(**found));
    if (std::optional<RunView> view = supervisor->View(id)) {
      // A run that still waits goes on waiting with the new fields.
      bool waits =
          view->state == RunState::kWaitingForNetwork || view->state == RunState::kElsewhere;
      restart = waits ? StartKind::kAuto : StartKind::kManual;
      supervisor->Stop(id);
    }
    // Sets the merged fields on the record as it is now.
    saved = cfgMgr->ChangeConfig(id, ifMissing(known), [&](ProxyConfig& current) -> Result<> {
      SetUserFields(current, DOVETUN_TRY(merge(current)));
      if (!protectedKey.empty() && current.Auth == newAuth && current.ProtectedAuth.empty()) {
        current.ProtectedAuth = protectedKey;
      }
      return {};
    });
  }
  // A run stopped by an edit that could not be saved stays stopped. A restart that cannot start
  // (its new key cannot be used) has its error stored and notified.
  // A run that waited goes on waiting at once; a running one starts again on the reports thread.
  if (restart && saved) {
    auto again = [this, id, kind = *restart] {
      if (Result<> started = startRun(id, kind); !started) {
        reportFailure(id, started.error(), true);
      }
    };
    if (*restart == StartKind::kAuto) {
      again();
    } else {
      post(again);
    }
  }
  return saved;
}

Result<> App::StartProxy(const std::string& id) { return startRun(id, StartKind::kManual); }

Result<> App::startRun(const std::string& id, StartKind kind) {
  ready.wait();
  // A key that could not be turned back at load time is tried again here, off mu.
  std::optional<ProxyConfig> retried;
  Result<std::string> retriedAuth;
  {
    std::shared_lock lock(mu);
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id); found && (*found)->Auth.empty()) {
      retried = **found;
    }
  }
  if (retried) retriedAuth = UsableAuth(*retried);
  std::unique_lock lock(mu);
  reloadChangedFile();
  if (std::optional<RunView> view = supervisor->View(id);
      view && view->state != RunState::kWaitingForNetwork && view->state != RunState::kElsewhere) {
    return Fail("proxy already running");
  }
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  if (!found) return Fail(std::move(found).error());
  // A key the file holds but this account cannot decrypt would register without it.
  bool sameKey = retried && retried->Auth == (*found)->Auth &&
                 retried->ProtectedAuth == (*found)->ProtectedAuth;
  Result<std::string> auth = sameKey ? retriedAuth : UsableAuth(**found);
  if (!auth) return Fail(std::move(auth).error());
  logFailedSave(cfgMgr->Change([&]() -> Result<> {
    DOVETUN_TRY(stillThere(id));
    cfgMgr->GetConfig(id).value()->ErrorMsg.clear();
    return {};
  }));
  // The change above may have read the file again.
  found = cfgMgr->GetConfig(id);
  if (!found) return Fail(std::move(found).error());
  const ProxyConfig& config = **found;
  return supervisor->Start(id, ClientFieldsOf(config, std::move(*auth), RunLogFor(config.ID)),
                           config.Reconnect, kind);
}

Result<> App::StopProxy(const std::string& id) {
  ready.wait();
  supervisor->Stop(id);
  return {};
}

Result<> App::SetAutoStart(const std::string& id, bool enabled) {
  ready.wait();
  std::unique_lock lock(mu);
  return cfgMgr->ChangeConfig(id, ifMissing(cfgMgr->GetConfig(id).has_value()),
                              [&](ProxyConfig& config) -> Result<> {
                                config.AutoStart = enabled;
                                return {};
                              });
}

Result<> App::SetReconnect(const std::string& id, bool enabled) {
  ready.wait();
  std::unique_lock lock(mu);
  Result<> saved = cfgMgr->ChangeConfig(id, ifMissing(cfgMgr->GetConfig(id).has_value()),
                                        [&](ProxyConfig& config) -> Result<> {
                                          config.Reconnect = enabled;
                                          return {};
                                        });
  std::optional<RunView> view = supervisor->View(id);
  if (saved && !enabled && view && view->state == RunState::kReconnecting) supervisor->Stop(id);
  return saved;
}

bool App::GetAutoStartEnabled() { return IsLaunchAtLoginEnabled(); }

void App::Withdraw() {
  std::lock_guard lock(boardMu);
  withdrawn = true;
  if (board) board->Withdraw();
}

Result<> App::SetAppAutoStart(bool enabled) { return SetLaunchAtLogin(enabled); }

void App::reportFailure(const std::string& id, const Error& error, bool notify) {
  std::string name;
  {
    std::unique_lock lock(mu);
    logFailedSave(cfgMgr->Change([&]() -> Result<> {
      cfgMgr->UpdateConfigError(id, error.Text());
      return {};
    }));
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id)) name = (*found)->Name;
  }
  if (notify) environment.notifier->Notify(name, Explained(error.Text()));
}

void App::storeRunError(const std::string& id, const std::string& error) {
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  // The same text is not saved twice: ten failed tries in a row with one error write the file
  // once.
  if (!found || (*found)->ErrorMsg == error) return;
  logFailedSave(cfgMgr->Change([&]() -> Result<> {
    cfgMgr->UpdateConfigError(id, error);
    return {};
  }));
}

std::string App::nameOf(const std::string& id) {
  std::shared_lock lock(mu);
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  return found ? (*found)->Name : std::string();
}

std::string App::storedAuth(const std::string& id) {
  std::shared_lock lock(mu);
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  return found ? (*found)->Auth : std::string();
}

// Takes no lock; callers use it under mu, inside a change, on the records as the file then holds
// them.
Result<> App::stillThere(const std::string& id) {
  if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id); !found) {
    return Fail(std::move(found).error());
  }
  return {};
}

void App::logFailedSave(const Result<>& saved) {
  if (!saved) Log("save configuration file: " + saved.error().Text());
}

}  // namespace dovetun
