#pragma once

#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "common/error.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The back end's one service: the configuration list, the running clients and the login-start
// switch, behind the nine operations the page calls. Thread-safe.
//
// Every operation that touches the list or the running-client table waits until startup has
// loaded the list. One reader-writer lock, mu, guards both: shared for ListConfigs, exclusive for
// the rest; a client's own lock is only ever taken inside it. No holder of mu waits for the
// network: a run's Start blocks on a run task of its own, outside the lock.
//
// Tasks: the auto-start tasks, the restart tasks of UpdateConfig and the run tasks are threads
// that the App owns. Destroying the App cancels every run it started and joins all of them, so no
// task outlives it (a run still dialling is waited for, at most the dial's time-out). The program
// keeps its App until it exits; tests destroy theirs at the end of each test.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the configurations, clears their errors, saves (only when the load succeeded), raises
  // the ready signal and starts the flagged configurations, each on a task of its own. Called
  // once. A failed save is written to the diagnostic log.
  void startup(ContextPtr ctx);

  // Returns copies of the records in list order, each with status "running" or "stopped" and
  // its error_msg as stored.
  std::vector<ProxyConfig> ListConfigs();
  // Appends a new stopped record and saves; returns its id, or the save's failure (the record
  // stays in the list either way).
  Result<std::string> AddConfig(std::string name, std::string serverAddr, std::string tunnelAddr,
                                std::string localAddr, std::string subdomain, std::string proto,
                                std::string proxyPort, std::string auth);
  // Stops the configuration's run, removes its first record and saves. Fails only with the
  // save's failure.
  Result<> DeleteConfig(const std::string& id);
  // Sets the eight user fields of the first record with id and saves; a configuration that had a
  // run is restarted with the new fields on a task of its own. Fails only with the save's failure.
  Result<> UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                        std::string tunnelAddr, std::string localAddr, std::string subdomain,
                        std::string proto, std::string proxyPort, std::string auth);
  // Starts a run of the configuration on a task of its own and returns at once. Fails with
  // "proxy already running", "config not found: <id>", or the reason its stored key cannot be
  // used; nothing changes then.
  Result<> StartProxy(const std::string& id);
  // Cancels the configuration's run, if it has one, without waiting for it. Always succeeds.
  Result<> StopProxy(const std::string& id);
  // Sets auto_start of the first record with id and saves. Fails only with the save's failure.
  Result<> SetAutoStart(const std::string& id, bool enabled);
  bool GetAutoStartEnabled();
  // Switches the program's start at login; fails with the system's error unchanged.
  Result<> SetAppAutoStart(bool enabled);

 private:
  struct runningClient {
    std::shared_ptr<Client> client;
    ContextPtr cancel;  // the run context; Cancel() is its cancel operation
  };

  void run(std::shared_ptr<Client> client, ContextPtr runContext, std::string id);
  // Removes id's entry from the running-client table, under mu; the caller cancels it after
  // letting go of the lock.
  std::optional<runningClient> takeRun(const std::string& id);
  // Saves for a caller that has no one to report to; a failure goes to the diagnostic log.
  void saveAndLog();
  void spawn(std::function<void()> work);

  ContextPtr ctx;
  std::optional<ConfigManager> cfgMgr;
  std::shared_mutex mu;
  std::map<std::string, runningClient> clients;
  std::latch ready{1};

  // The parent of every run context: a child of ctx that only the destructor cancels.
  ContextPtr runs;
  std::mutex tasksMu;
  std::map<std::uint64_t, std::thread> tasks;
  std::vector<std::uint64_t> finishedTasks;
  std::uint64_t nextTaskId = 0;
};

}  // namespace dovetun
