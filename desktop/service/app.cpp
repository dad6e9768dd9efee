#include "desktop/service/app.h"

#include <utility>

#include "common/log.h"
#include "desktop/launch_at_login/launch_at_login.h"

namespace dovetun {

App::App() = default;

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
    spawn([this, id = std::move(id)] { (void)StartProxy(id); });
  }
}

std::vector<ProxyConfig> App::ListConfigs() {
  ready.wait();
  std::shared_lock lock(mu);
  std::vector<ProxyConfig> copies = cfgMgr->Configs;
  for (ProxyConfig& copy : copies) {
    auto entry = clients.find(copy.ID);
    bool running = entry != clients.end() && entry->second.client->IsRunning();
    copy.Status = running ? kStatusRunning : kStatusStopped;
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
  Result<> saved;
  {
    std::unique_lock lock(mu);
    taken = takeRun(id);
    cfgMgr->DeleteConfig(id);
    saved = cfgMgr->Save();
  }
  if (taken) taken->cancel->Cancel();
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

Result<> App::StartProxy(const std::string& id) {
  ready.wait();
  std::shared_ptr<Client> client;
  ContextPtr runContext;
  {
    std::unique_lock lock(mu);
    auto entry = clients.find(id);
    if (entry != clients.end() && entry->second.client->IsRunning()) {
      return Fail("proxy already running");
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
    // A lookup made before GetConfig is still valid: nothing changed the table since.
    if (entry != clients.end()) entry->second.cancel->Cancel();
    clients.insert_or_assign(id, runningClient{client, runContext});
  }
  spawn([this, client = std::move(client), runContext = std::move(runContext), id] {
    run(client, runContext, id);
  });
  return {};
}

Result<> App::StopProxy(const std::string& id) {
  ready.wait();
  std::optional<runningClient> taken;
  {
    std::unique_lock lock(mu);
    taken = takeRun(id);
  }
  if (taken) taken->cancel->Cancel();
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

void App::run(std::shared_ptr<Client> client, ContextPtr runContext, std::string id) {
  Result<> result = client->Start(runContext);
  if (result) return;
  std::unique_lock lock(mu);
  // An error that follows a cancel is the cancel's doing, not a failure of the run.
  if (runContext->IsDone()) return;
  cfgMgr->UpdateConfigError(id, result.error().Text());
  saveAndLog();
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
