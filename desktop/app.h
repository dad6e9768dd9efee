#pragma once

#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "common/error.h"
#include "desktop/config_manager.h"
#include "desktop/proxy_config.h"

namespace dovetun {

// The back end's one service: the configuration list, the running clients and the login-start
// switch, behind the nine operations the page calls. Thread-safe.
class App {
 public:
  App();

  // Loads the configurations, clears their errors, saves, raises the ready signal and starts
  // the flagged configurations, each on a task of its own. Called once.
  void startup(ContextPtr ctx);

  std::vector<ProxyConfig> ListConfigs();
  Result<std::string> AddConfig(std::string name, std::string serverAddr, std::string tunnelAddr,
                                std::string localAddr, std::string subdomain, std::string proto,
                                std::string proxyPort, std::string auth);
  Result<> DeleteConfig(const std::string& id);
  Result<> UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                        std::string tunnelAddr, std::string localAddr, std::string subdomain,
                        std::string proto, std::string proxyPort, std::string auth);
  Result<> StartProxy(const std::string& id);
  Result<> StopProxy(const std::string& id);
  Result<> SetAutoStart(const std::string& id, bool enabled);
  bool GetAutoStartEnabled();
  Result<> SetAppAutoStart(bool enabled);

 private:
  struct runningClient {
    std::shared_ptr<Client> client;
    ContextPtr cancel;  // the run context; Cancel() is its cancel operation
  };

  ContextPtr ctx;
  std::optional<ConfigManager> cfgMgr;
  std::shared_mutex mu;
  std::map<std::string, runningClient> clients;
  std::latch ready{1};
};

}  // namespace dovetun
