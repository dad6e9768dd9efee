#pragma once

#include <chrono>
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

#include "common/context.h"
#include "common/error.h"
#include "desktop/live/live_runs.h"
#include "desktop/network/network_monitor.h"
#include "desktop/network/sleep_monitor.h"
#include "desktop/notices/notifier.h"
#include "desktop/runs/config_check.h"
#include "desktop/runs/first_dial_retry.h"
#include "desktop/runs/network_waiter.h"
#include "desktop/runs/wait_clock.h"
#include "desktop/store/config_transfer.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

class Client;
class ConfigManager;
class RunBoard;

// The back end's one service: the configuration list, the running clients and the login-start
// switch, behind the nine operations the page calls and SetReconnect. Thread-safe.
//
// Every operation that touches the list or the running-client table waits until startup has
// loaded the list. Other copies of the program and text editors may change the file meanwhile:
// each change is applied to what the file holds then (see ConfigManager::Change), and a listing
// reads a changed file again; a record this copy runs keeps its state, and a run whose record
// was deleted elsewhere is stopped. A change that reports a failed save leaves the list as it
// was. One reader-writer lock, mu, guards both: shared for ListConfigs, exclusive for
// the rest; a client's own lock is only ever taken inside it. No holder of mu waits for the
// network: a run's Start blocks on a run task of its own, outside the lock.
//
// Tasks: the auto-start tasks, the restart tasks of UpdateConfig and the run tasks are threads
// that the App owns. Destroying the App cancels every run it started and joins all of them, so no
// task outlives it (a run still dialling is waited for, at most the dial's time-out). The program
// keeps its App until it exits; tests destroy theirs at the end of each test.
// What the App needs of the desktop beyond its files; an empty member takes the default.
struct AppEnvironment {
  std::shared_ptr<NetworkMonitor> network;  // default: always online
  std::shared_ptr<Notifier> notifier;       // default: shows nothing
  std::shared_ptr<WaitClock> clock;         // default: the steady clock
  std::shared_ptr<SleepMonitor> sleep{};    // default: never reports a resume
};

class App {
 public:
  // How long auto-connect waits for the network before it starts a configuration anyway.
  static constexpr std::chrono::minutes kNetworkWaitBound{2};

  App();
  explicit App(AppEnvironment environment);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the configurations, clears their errors, saves (only when the load succeeded), raises
  // the ready signal and starts the flagged configurations, each on a task of its own. Called
  // once. A failed save is written to the diagnostic log. While the system reports no network,
  // a flagged configuration waits (listed "waiting") until it does, or kNetworkWaitBound at
  // most; a run started after such a wait dials its first connection again while that fails at
  // the network level (FirstDialRetry), still listed "waiting".
  void startup(ContextPtr ctx);

  // The page calls the operations below by these names, so they keep them: SetAutoStart is one
  // configuration's flag, SetAppAutoStart and GetAutoStartEnabled the program's launch at login.

  // Returns copies of the records in list order, each with status "running", "waiting",
  // "reconnecting" (with NextTryIn) or "stopped" and its error_msg as stored; reads the file
  // again first when it changed.
  std::vector<ProxyConfig> ListConfigs();
  // The live figures of each listed configuration that runs: this copy's registered runs, and
  // for one that is stopped here, the run another copy of the program publishes (see RunBoard).
  // This copy publishes its own runs from startup on.
  LiveRuns ListLive();
  // Appends a new stopped record and saves; returns its id, or the save's failure (nothing is
  // added then). A field past its limit is refused as CheckFieldLengths says, before anything.
  Result<std::string> AddConfig(EditedFields fields);
  // Stops the configuration's run, removes its first record and saves. Fails only with the
  // save's failure: the record is then in its place again, and the run stays stopped.
  Result<> DeleteConfig(const std::string& id);
  // Sets the eight user fields of the first record with id and saves; a configuration that had a
  // run is restarted with the new fields on a task of its own. Fails with the save's failure (the
  // fields as they were, the run stopped and not restarted), with "config not found: <id>"
  // when the record was deleted elsewhere since this copy last read the file, or as
  // CheckFieldLengths for a field past its limit (before anything).
  Result<> UpdateConfig(const std::string& id, EditedFields fields);
  // As UpdateConfig, for a dialog that opened showing the fields opened: sets only the fields
  // that differ between opened and edited, so a change made meanwhile elsewhere (another copy,
  // dovetun-tunnels, an editor) to the other fields stays. Fails with kChangedElsewhere, changing
  // nothing and leaving the run alone, when a field the user changed has meanwhile been changed
  // elsewhere to another value.
  Result<> UpdateConfig(const std::string& id, const EditedFields& opened, EditedFields edited);
  static constexpr const char* kChangedElsewhere =
      "the configuration was changed elsewhere meanwhile; reopen the dialog";
  // Starts a run of the configuration on a task of its own and returns at once; a waiting one
  // starts at once. Fails with "proxy already running", "config not found: <id>", or the reason
  // its stored key cannot be used; nothing changes then.
  Result<> StartProxy(const std::string& id);
  // Cancels the configuration's run or its wait for the network, if it has one, without waiting
  // for it. Always succeeds.
  Result<> StopProxy(const std::string& id);
  // Sets auto_start of the first record with id and saves. Fails as UpdateConfig does.
  //
  // DeleteConfig, both UpdateConfig and SetAutoStart refuse an id that several records share
  // (copied by hand): the page cannot tell which one the user meant. The others take the first.
  Result<> SetAutoStart(const std::string& id, bool enabled);
  // Sets reconnect of the first record with id and saves; fails as UpdateConfig does. A run
  // started with the flag starts again after it registered and then ended by itself (see
  // RunReconnecting), listed "reconnecting" while it waits; its drop and its return are each
  // notified once, and its errors stored as a failed run's. Switching the flag off ends a run
  // that waits to reconnect. A run flagged or not keeps the behaviour it was started with.
  Result<> SetReconnect(const std::string& id, bool enabled);
  // The configuration file's failed load, until the save that keeps the file beside it: the
  // load's error text and the path the copy will have; none when it loaded.
  struct LoadFailure {
    std::string error;
    std::string copyPath;
  };
  std::optional<LoadFailure> GetLoadFailure();
  bool GetAutoStartEnabled();
  // Switches the program's start at login; fails with the system's error unchanged.
  Result<> SetAppAutoStart(bool enabled);

  // Carrying configurations (app_transfer.cpp). ExportConfigs returns the records with these
  // ids in list order, or all of them for none, as the config_transfer export gives them (no key,
  // no run state); fails with "config not found: <id>".
  Result<std::string> ExportConfigs(const std::vector<std::string>& ids);
  // Adds the records of an export as PlanImport reads them, each stopped and without
  // auto-connect, and saves; returns what was added and what was refused. Fails whole with
  // PlanImport's failure or the save's, adding nothing.
  Result<ImportPlan> ImportConfigs(const std::string& text);
  // Adds a copy of the first record with id (DuplicateOf, its name made unused by UnusedName)
  // and saves; returns the copy's id. Fails as UpdateConfig does.
  Result<std::string> DuplicateConfig(const std::string& id);
  // Tests the fields as typed (CheckConfiguration) without saving or starting anything. id is
  // the record they come from, empty for a new one: when it runs here or in another copy, the
  // server is not registered with again.
  CheckReport TestConnection(const std::string& id, const EditedFields& fields);

 private:
  // The state of a run flagged to reconnect, shared with its run task.
  struct ReconnectState {
    std::mutex mu;
    std::shared_ptr<Client> client;  // the current try's
    bool waiting = false;            // from a drop until a try registers
    bool ended = false;              // the run task's tries are over
    WaitClock::TimePoint nextTry{};
  };
  struct RunningClient {
    std::shared_ptr<Client> client;             // for a run flagged to reconnect, see reconnect
    ContextPtr cancel;                          // the run context: cancelling it ends the run
    std::shared_ptr<FirstDialRetry> retry;      // only for a run started after a network wait
    std::shared_ptr<ReconnectState> reconnect;  // only for a run flagged to reconnect
    bool IsRunning() const;
    bool IsReconnecting() const;
    // The client of the current try: client itself unless the run is flagged to reconnect.
    std::shared_ptr<Client> Current() const;
  };
  class RunObserver;

  // The auto-start task of one flagged configuration.
  void autoStart(std::string id);
  // StartProxy; wait is the network wait that this start ends (none from the page), and the
  // start does nothing if that wait was cancelled.
  Result<> startRun(const std::string& id, const ContextPtr& wait);
  void run(RunningClient running, std::string id);
  // Under mu: stores error as the run's, when it changed.
  void storeRunError(const std::string& id, const std::string& error);
  // The configuration's name, under mu held shared; empty when there is none.
  std::string nameOf(const std::string& id);
  // Under mu: whether id waits for the network or dials its first connection again.
  bool isWaiting(const std::string& id);
  // Removes id's network wait, under mu; the caller cancels it.
  ContextPtr takeWait(const std::string& id);
  // Removes id's entry from the running-client table, under mu; the caller cancels it after
  // letting go of the lock.
  std::optional<RunningClient> takeRun(const std::string& id);
  // The records as the page sees them: copies with their computed status.
  std::vector<ProxyConfig> listing();
  // Under mu, held exclusively: reads the file again when another copy of the program or an
  // editor changed it, and stops this copy's runs whose records it no longer holds.
  void reloadChangedFile();
  // The plain key of the first record with id, under mu held shared; empty when there is none.
  std::string storedAuth(const std::string& id);
  // Fails with "config not found: <id>" when no record has the id (any longer).
  Result<> stillThere(const std::string& id);
  // Fails when several records have the id, under mu.
  Result<> notShared(const std::string& id);
  // UpdateConfig: merge gives the fields to set from the record as it is then.
  Result<> updateFields(const std::string& id, const std::string& newAuth,
                        const std::function<Result<EditedFields>(const ProxyConfig&)>& merge);
  // For a caller that has no one to report a failed save to: it goes to the diagnostic log.
  static void logFailedSave(const Result<>& saved);
  void spawn(std::function<void()> work);

  ContextPtr ctx;
  std::unique_ptr<ConfigManager> cfgMgr;
  std::shared_mutex mu;
  std::map<std::string, RunningClient> clients;
  std::latch ready{1};
  std::map<std::string, ContextPtr> waiting;  // under mu: auto-connects waiting for the network

  AppEnvironment environment;
  NetworkWaiter networkWaiter;

  // The parent of every run context: a child of ctx that only the destructor cancels.
  ContextPtr runs;
  std::mutex tasksMu;
  std::map<std::uint64_t, std::thread> tasks;
  std::vector<std::uint64_t> finishedTasks;
  std::uint64_t nextTaskId = 0;

  // Publishes this copy's runs; made by startup, ended first by the destructor.
  std::unique_ptr<RunBoard> board;
};

}  // namespace dovetun
