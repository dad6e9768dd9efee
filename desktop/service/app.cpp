#include "desktop/service/app.h"

#include <utility>

#include "common/log.h"
#include "desktop/launch_at_login/launch_at_login.h"

namespace dovetun {

namespace {

AppEnvironment withDefaults(AppEnvironment environment) {
  if (!environment.network) environment.network = AlwaysOnline();
  if (!environment.notifier) environment.notifier = SilentNotifier();
  if (!environment.clock) environment.clock = SteadyWaitClock();
  return environment;
}

}  // namespace

App::App() : App(AppEnvironment{}) {}

App::App(AppEnvironment given)
    : environment(withDefaults(std::move(given))),
      networkWaiter(environment.network, environment.clock) {}

App::~App() {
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
    cfgMgr.emplace(getConfigPath());
    Result<> loaded = cfgMgr->Load();
    for (ProxyConfig& config : cfgMgr->Configs) config.ErrorMsg.clear();
    // An unreadable file is left as it is.
    if (loaded) saveAndLog();
    for (const ProxyConfig& config : cfgMgr->Configs) {
      if (config.AutoStart) autoStartIds.push_back(config.ID);
    }
  }
  ready.count_down();
  for (std::string& id : autoStartIds) {
    spawn([this, id = std::move(id)]() mutable { autoStart(std::move(id)); });
  }
}

std::vector<ProxyConfig> App::ListConfigs() {
  ready.wait();
  std::shared_lock lock(mu);
  std::vector<ProxyConfig> copies = cfgMgr->Configs;
  for (ProxyConfig& copy : copies) {
    auto entry = clients.find(copy.ID);
    bool running = entry != clients.end() && entry->second.client->IsRunning();
    copy.Status = isWaiting(copy.ID) ? kStatusWaiting : running ? kStatusRunning : kStatusStopped;
  }
  return copies;
}

Result<std::string> App::AddConfig(std::string name, std::string serverAddr, std::string tunnelAddr,
                                   std::string localAddr, std::string subdomain, std::string proto,
                                   std::string proxyPort, std::string auth) {
  ProxyConfig config;
  config.ID = generateID();
  config.Name = std::move(name);
  config.ServerAddr = std::move(serverAddr);
  config.TunnelAddr = std::move(tunnelAddr);
  config.LocalAddr = std::move(localAddr);
  config.Subdomain = std::move(subdomain);
  config.Proto = std::move(proto);
  config.ProxyPort = std::move(proxyPort);
  config.Auth = std::move(auth);
  config.AutoStart = false;
  config.Status = kStatusStopped;
  ready.wait();
  std::unique_lock lock(mu);
  cfgMgr->AddConfig(config);
  DOVETUN_TRY(cfgMgr->Save());
  return config.ID;
}

Result<> App::DeleteConfig(const std::string& id) {
  ready.wait();
  std::optional<runningClient> taken;
  ContextPtr wait;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    taken = takeRun(id);
    wait = takeWait(id);
    cfgMgr->DeleteConfig(id);
    saved = cfgMgr->Save();
  }
  if (taken) taken->cancel->Cancel();
  if (wait) wait->Cancel();
  return saved;
}

Result<> App::UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                           std::string tunnelAddr, std::string localAddr, std::string subdomain,
                           std::string proto, std::string proxyPort, std::string auth) {
  ready.wait();
  bool restart = false;
  Result<> saved;
  {
    std::unique_lock lock(mu);
    if (auto entry = clients.find(id); entry != clients.end()) {
      entry->second.cancel->Cancel();
      clients.erase(entry);
      restart = true;
    }
    cfgMgr->UpdateConfig(id, std::move(name), std::move(serverAddr), std::move(tunnelAddr),
                         std::move(localAddr), std::move(subdomain), std::move(proto),
                         std::move(proxyPort), std::move(auth));
    saved = cfgMgr->Save();
  }
  if (restart) spawn([this, id] { (void)StartProxy(id); });
  return saved;
}

Result<> App::StartProxy(const std::string& id) { return startRun(id, nullptr); }

Result<> App::startRun(const std::string& id, const ContextPtr& wait) {
  ready.wait();
  std::shared_ptr<Client> client;
  ContextPtr runContext;
  std::shared_ptr<FirstDialRetry> retry;
  {
    std::unique_lock lock(mu);
    auto entry = clients.find(id);
    if (entry != clients.end() && entry->second.client->IsRunning() && !isWaiting(id)) {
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
    ProxyConfig& config = **found;
    // A key the file holds but this account cannot decrypt would register without it.
    Result<std::string> auth = UsableAuth(config);
    if (!auth) return Fail(std::move(auth).error());
    config.ErrorMsg.clear();
    saveAndLog();
    client = std::make_shared<Client>(ClientFields{
        .serverAddr = config.ServerAddr,
        .tunnelAddr = config.TunnelAddr,
        .localAddr = config.LocalAddr,
        .subdomain = config.Subdomain,
        .proto = config.Proto,
        .proxyPort = config.ProxyPort,
        .auth = std::move(*auth),
    });
    runContext = Context::WithCancel(runs);
    if (wait) retry = std::make_shared<FirstDialRetry>(environment.clock, runContext);
    // Lookups made before GetConfig are still valid: nothing changed the tables since.
    if (entry != clients.end()) entry->second.cancel->Cancel();
    clients.insert_or_assign(id, runningClient{client, runContext, retry});
  }
  spawn([this, client = std::move(client), runContext = std::move(runContext),
         retry = std::move(retry),
         id]() mutable { run(std::move(client), std::move(runContext), std::move(retry), id); });
  return {};
}

Result<> App::StopProxy(const std::string& id) {
  ready.wait();
  std::optional<runningClient> taken;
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
  cfgMgr->SetAutoStart(id, enabled);
  return cfgMgr->Save();
}

bool App::GetAutoStartEnabled() { return IsAutoStartEnabled(); }

Result<> App::SetAppAutoStart(bool enabled) { return dovetun::SetAutoStart(enabled); }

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

void App::run(std::shared_ptr<Client> client, ContextPtr runContext,
              std::shared_ptr<FirstDialRetry> retry, std::string id) {
  Result<> result = client->Start(runContext, retry.get());
  if (result) return;
  std::string name;
  {
    std::unique_lock lock(mu);
    // An error that follows a cancel is the cancel's doing, not a failure of the run.
    if (runContext->IsDone()) return;
    cfgMgr->UpdateConfigError(id, result.error().Text());
    saveAndLog();
    if (Result<ProxyConfig*> found = cfgMgr->GetConfig(id)) name = (*found)->Name;
  }
  // A run that never came up has its error on the card, where the user just started it.
  if (client->HasRegistered()) environment.notifier->Notify(name, result.error().Text());
}

bool App::isWaiting(const std::string& id) {
  if (waiting.contains(id)) return true;
  auto entry = clients.find(id);
  return entry != clients.end() && entry->second.retry && !entry->second.retry->HasConnected() &&
         entry->second.client->IsRunning();
}

ContextPtr App::takeWait(const std::string& id) {
  auto entry = waiting.find(id);
  if (entry == waiting.end()) return nullptr;
  ContextPtr wait = std::move(entry->second);
  waiting.erase(entry);
  return wait;
}

std::optional<App::runningClient> App::takeRun(const std::string& id) {
  auto entry = clients.find(id);
  if (entry == clients.end()) return std::nullopt;
  runningClient taken = std::move(entry->second);
  clients.erase(entry);
  return taken;
}

void App::saveAndLog() {
  if (Result<> saved = cfgMgr->Save(); !saved) {
    Log("save configuration file: " + saved.error().Text());
  }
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
