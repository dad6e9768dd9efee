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
#include "desktop/runs/reconnecting_run.h"
#include "desktop/service/error_explanation.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/field_limits.h"
#include "desktop/store/key_protection.h"

namespace dovetun {

namespace {

AppEnvironment withDefaults(AppEnvironment environment) {
  if (!environment.network) environment.network = AlwaysOnline();
  if (!environment.notifier) environment.notifier = SilentNotifier();
  if (!environment.clock) environment.clock = SteadyWaitClock();
  if (!environment.sleep) environment.sleep = NoSleepMonitor();
  return environment;
}

}  // namespace

App::App() : App(AppEnvironment{}) {}

App::App(AppEnvironment given)
    : environment(withDefaults(std::move(given))),
      networkWaiter(environment.network, environment.clock) {
  environment.sleep->SetOnResume([this] { networkWaiter.Retries().Resumed(); });
}

App::~App() {
  environment.sleep->SetOnResume(nullptr);
  // Its thread reads the running-client table.
  board.reset();
  if (runs) runs->Cancel();
  // A task may start another (a restart task starts a run task), so join until none is left.
  while (true) {
    std::map<std::uint64_t, std::thread> toJoin;
    {
      std::lock_guard lock(tasksMu);
      toJoin.swap(tasks);
      finishedTasks.clear();
    }
    if (toJoin.empty()) break;
    for (auto& [id, thread] : toJoin) thread.join();
  }
}

void App::startup(ContextPtr appContext) {
  ctx = std::move(appContext);
  runs = Context::WithCancel(ctx);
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
  board = std::make_unique<RunBoard>(RunsFolder(), [this] {
    std::map<std::string, RunFigures> figures;
    std::shared_lock lock(mu);
    for (const auto& [id, run] : clients) {
      if (!run.IsRunning()) continue;
      if (std::optional<RunFigures> now = run.Current()->Figures()) figures[id] = *now;
    }
    return figures;
  });
  for (std::string& id : autoStartIds) {
    spawn([this, id = std::move(id)]() mutable { autoStart(std::move(id)); });
  }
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
    std::shared_lock lock(mu);
    if (!cfgMgr->FileChanged()) return listing();
  }
  std::unique_lock lock(mu);
  reloadChangedFile();
  return listing();
}

LiveRuns App::ListLive() {
  ready.wait();
  LiveRuns own = board ? board->Own() : LiveRuns();
  // Read off mu: the files of copies that have ended are removed on the way.
  LiveRuns others = OtherRuns(RunsFolder());
  LiveRuns live;
  std::shared_lock lock(mu);
  for (const ProxyConfig& config : cfgMgr->Configs) {
    auto entry = clients.find(config.ID);
    bool runsHere = entry != clients.end() && entry->second.IsRunning();
    const LiveRuns& source = runsHere ? own : others;
    if (!runsHere && isWaiting(config.ID)) continue;
    if (auto found = source.find(config.ID); found != source.end()) live[config.ID] = found->second;
  }
  return live;
}

std::vector<ProxyConfig> App::listing() {
  std::vector<ProxyConfig> copies = cfgMgr->Configs;
  for (ProxyConfig& copy : copies) {
    auto entry = clients.find(copy.ID);
    bool running = entry != clients.end() && entry->second.IsRunning();
    copy.Status = isWaiting(copy.ID) ? kStatusWaiting : running ? kStatusRunning : kStatusStopped;
    if (running && entry->second.IsReconnecting()) {
      copy.Status = kStatusReconnecting;
      WaitClock::TimePoint nextTry;
      {
        std::lock_guard lock(entry->second.reconnect->mu);
        nextTry = entry->second.reconnect->nextTry;
      }
      auto left = std::chrono::ceil<std::chrono::seconds>(nextTry - environment.clock->Now());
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
  for (auto entry = clients.begin(); entry != clients.end();) {
    if (cfgMgr->GetConfig(entry->first)) {
      ++entry;
    } else {
      entry->second.cancel->Cancel();
      entry = clients.erase(entry);
    }
  }
  for (auto entry = waiting.begin(); entry != waiting.end();) {
    if (cfgMgr->GetConfig(entry->first)) {
      ++entry;
    } else {
      entry->second->Cancel();
      entry = waiting.erase(entry);
    }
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
  std::optional<RunningClient> taken;
  ContextPtr wait;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    reloadChangedFile();
    DOVETUN_TRY(notShared(id));
    taken = takeRun(id);
    wait = takeWait(id);
    saved = cfgMgr->Change([&]() -> Result<> {
      DOVETUN_TRY(notShared(id));
      cfgMgr->DeleteConfig(id);
      return {};
    });
  }
  if (taken) taken->cancel->Cancel();
  if (wait) wait->Cancel();
  return saved;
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
  // Sets the merged fields on the record as it is now; none when there is no such record.
  auto apply = [&]() -> Result<> {
    DOVETUN_TRY(notShared(id));
    Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
    if (!found) return {};
    cfgMgr->UpdateConfig(id, DOVETUN_TRY(merge(**found)));
    if (!protectedKey.empty() && (*found)->Auth == newAuth && (*found)->ProtectedAuth.empty()) {
      (*found)->ProtectedAuth = protectedKey;
    }
    return {};
  };
  bool restart = false;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    // Known before the file is read again: a record deleted elsewhere since is not found.
    bool known = cfgMgr->GetConfig(id).has_value();
    reloadChangedFile();
    // A refusal leaves the run alone; the change below checks again on the file as it is then.
    DOVETUN_TRY(notShared(id));
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id)) (void)DOVETUN_TRY(merge(**found));
    if (auto entry = clients.find(id); entry != clients.end()) {
      entry->second.cancel->Cancel();
      clients.erase(entry);
      restart = true;
    }
    saved = cfgMgr->Change([&]() -> Result<> {
      if (known) DOVETUN_TRY(stillThere(id));
      return apply();
    });
  }
  // A run stopped by an edit that could not be saved stays stopped.
  if (restart && saved) spawn([this, id] { (void)StartProxy(id); });
  return saved;
}

Result<> App::StartProxy(const std::string& id) { return startRun(id, nullptr); }

Result<> App::startRun(const std::string& id, const ContextPtr& wait) {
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
  RunningClient running;
  {
    std::unique_lock lock(mu);
    reloadChangedFile();
    auto entry = clients.find(id);
    if (entry != clients.end() && entry->second.IsRunning() && !isWaiting(id)) {
      return Fail("proxy already running");
    }
    // Any start ends the configuration's network wait; the end of a wait that is no longer
    // there (stopped, deleted, started from the page) starts nothing.
    if (ContextPtr ended = takeWait(id); ended != wait) {
      if (wait) {
        if (ended) waiting.emplace(id, std::move(ended));
        return {};
      }
      if (ended) ended->Cancel();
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
    running.client =
        std::make_shared<Client>(ClientFieldsOf(config, std::move(*auth), RunLogFor(config.ID)));
    running.cancel = Context::WithCancel(runs);
    if (wait) running.retry = std::make_shared<FirstDialRetry>(environment.clock, running.cancel);
    if (config.Reconnect) {
      running.reconnect = std::make_shared<ReconnectState>();
      running.reconnect->client = running.client;
    }
    entry = clients.find(id);
    if (entry != clients.end()) entry->second.cancel->Cancel();
    clients.insert_or_assign(id, running);
  }
  spawn([this, running = std::move(running), id]() mutable { run(std::move(running), id); });
  return {};
}

Result<> App::StopProxy(const std::string& id) {
  ready.wait();
  std::optional<RunningClient> taken;
  ContextPtr wait;
  {
    std::unique_lock lock(mu);
    taken = takeRun(id);
    wait = takeWait(id);
  }
  if (taken) taken->cancel->Cancel();
  if (wait) wait->Cancel();
  return {};
}

Result<> App::SetAutoStart(const std::string& id, bool enabled) {
  ready.wait();
  std::unique_lock lock(mu);
  return cfgMgr->Change([&, known = cfgMgr->GetConfig(id).has_value()]() -> Result<> {
    if (known) DOVETUN_TRY(stillThere(id));
    DOVETUN_TRY(notShared(id));
    cfgMgr->SetAutoStart(id, enabled);
    return {};
  });
}

Result<> App::SetReconnect(const std::string& id, bool enabled) {
  ready.wait();
  std::optional<RunningClient> taken;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    saved = cfgMgr->Change([&, known = cfgMgr->GetConfig(id).has_value()]() -> Result<> {
      if (known) DOVETUN_TRY(stillThere(id));
      DOVETUN_TRY(notShared(id));
      cfgMgr->SetReconnect(id, enabled);
      return {};
    });
    auto entry = clients.find(id);
    if (saved && !enabled && entry != clients.end() && entry->second.IsReconnecting()) {
      taken = takeRun(id);
    }
  }
  if (taken) taken->cancel->Cancel();
  return saved;
}

bool App::GetAutoStartEnabled() { return IsLaunchAtLoginEnabled(); }

Result<> App::SetAppAutoStart(bool enabled) { return SetLaunchAtLogin(enabled); }

void App::autoStart(std::string id) {
  if (networkWaiter.IsOnline()) {
    (void)StartProxy(id);
    return;
  }
  ContextPtr wait = Context::WithCancel(runs);
  {
    std::unique_lock lock(mu);
    // Started from the page already.
    if (clients.contains(id)) return;
    waiting.insert_or_assign(id, wait);
  }
  if (networkWaiter.WaitOnline(wait, kNetworkWaitBound)) (void)startRun(id, wait);
}

// Reports a flagged run's tries: to the listing, the file and the user.
class App::RunObserver final : public ReconnectObserver {
 public:
  RunObserver(App& app, std::string id, std::shared_ptr<ReconnectState> state, ContextPtr run)
      : app(app), id(std::move(id)), state(std::move(state)), run(std::move(run)) {}

  void Starting(const std::shared_ptr<Client>& client) override {
    std::lock_guard lock(state->mu);
    state->client = client;
  }
  void Dropped(const Error& error) override {
    app.environment.notifier->Notify(app.nameOf(id), Explained("reconnecting: " + error.Text()));
  }
  void Waiting(const Error& error, WaitClock::TimePoint nextTry) override {
    {
      std::lock_guard lock(state->mu);
      state->waiting = true;
      state->nextTry = nextTry;
    }
    std::unique_lock lock(app.mu);
    if (!run->IsDone()) app.storeRunError(id, error.Text());
  }
  void Back() override {
    {
      std::lock_guard lock(state->mu);
      state->waiting = false;
    }
    // On the connection's event loop, which must not wait for the file.
    app.spawn([&app = app, id = id, run = run] {
      std::string name = app.nameOf(id);
      {
        std::unique_lock lock(app.mu);
        if (run->IsDone()) return;
        app.storeRunError(id, "");
      }
      app.environment.notifier->Notify(name, "reconnected");
    });
  }

 private:
  App& app;
  std::string id;
  std::shared_ptr<ReconnectState> state;
  ContextPtr run;
};

bool App::RunningClient::IsRunning() const {
  if (!reconnect) return client->IsRunning();
  std::lock_guard lock(reconnect->mu);
  return !reconnect->ended;
}

std::shared_ptr<Client> App::RunningClient::Current() const {
  if (!reconnect) return client;
  std::lock_guard lock(reconnect->mu);
  return reconnect->client;
}

bool App::RunningClient::IsReconnecting() const {
  if (!reconnect) return false;
  std::lock_guard lock(reconnect->mu);
  return reconnect->waiting;
}

void App::run(RunningClient running, std::string id) {
  const ContextPtr& runContext = running.cancel;
  Result<> result;
  bool registered = false;
  if (running.reconnect) {
    RunObserver observer(*this, id, running.reconnect, runContext);
    ReconnectSettings settings{
        .clock = environment.clock,
        .wakes = &networkWaiter.Retries(),
        .jitter = {},
        .stillFlagged =
            [this, &id] {
              std::shared_lock lock(mu);
              Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
              return found && (*found)->Reconnect;
            },
    };
    result = RunReconnecting(running.client->Fields(), runContext, running.retry.get(), settings,
                             observer);
    std::lock_guard lock(running.reconnect->mu);
    registered = running.reconnect->client->HasRegistered();
    running.reconnect->waiting = false;
    running.reconnect->ended = true;
  } else {
    result = running.client->Start(runContext, running.retry.get());
    registered = running.client->HasRegistered();
  }
  if (result) return;
  std::string name;
  {
    std::unique_lock lock(mu);
    // An error that follows a cancel is the cancel's doing, not a failure of the run.
    if (runContext->IsDone()) return;
    logFailedSave(cfgMgr->Change([&]() -> Result<> {
      cfgMgr->UpdateConfigError(id, result.error().Text());
      return {};
    }));
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id)) name = (*found)->Name;
  }
  // A run that never came up has its error on the card, where the user just started it.
  if (registered) environment.notifier->Notify(name, Explained(result.error().Text()));
}

void App::storeRunError(const std::string& id, const std::string& error) {
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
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

bool App::isWaiting(const std::string& id) {
  if (waiting.contains(id)) return true;
  auto entry = clients.find(id);
  return entry != clients.end() && entry->second.retry && !entry->second.retry->HasConnected() &&
         entry->second.IsRunning() && !entry->second.IsReconnecting();
}

ContextPtr App::takeWait(const std::string& id) {
  auto entry = waiting.find(id);
  if (entry == waiting.end()) return nullptr;
  ContextPtr wait = std::move(entry->second);
  waiting.erase(entry);
  return wait;
}

std::optional<App::RunningClient> App::takeRun(const std::string& id) {
  auto entry = clients.find(id);
  if (entry == clients.end()) return std::nullopt;
  RunningClient taken = std::move(entry->second);
  clients.erase(entry);
  return taken;
}

std::string App::storedAuth(const std::string& id) {
  std::shared_lock lock(mu);
  Result<ProxyConfig*> found = cfgMgr->GetConfig(id);
  return found ? (*found)->Auth : std::string();
}

Result<> App::stillThere(const std::string& id) {
  if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id); !found) {
    return Fail(std::move(found).error());
  }
  return {};
}

Result<> App::notShared(const std::string& id) {
  auto sharing = std::count_if(cfgMgr->Configs.begin(), cfgMgr->Configs.end(),
                               [&](const ProxyConfig& config) { return config.ID == id; });
  if (sharing < 2) return {};
  return Fail("the id " + id + " is shared by " + std::to_string(sharing) +
              " configurations; give each its own id in " + cfgMgr->FilePath());
}

void App::logFailedSave(const Result<>& saved) {
  if (!saved) Log("save configuration file: " + saved.error().Text());
}

void App::spawn(std::function<void()> work) {
  std::lock_guard lock(tasksMu);
  // Threads that have finished their work are joined here, so the table does not grow.
  for (std::uint64_t finished : finishedTasks) {
    if (auto task = tasks.find(finished); task != tasks.end()) {
      task->second.join();
      tasks.erase(task);
    }
  }
  finishedTasks.clear();
  std::uint64_t taskId = nextTaskId++;
  tasks.emplace(taskId, std::thread([this, taskId, work = std::move(work)]() mutable {
                  work();
                  work = nullptr;  // what the work holds is released before the App may go
                  std::lock_guard finishLock(tasksMu);
                  finishedTasks.push_back(taskId);
                }));
}

}  // namespace dovetun
