#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "desktop/runs/run_supervisor.h"
#include "desktop/runs/wait_clock.h"
#include "desktop/store/config_transfer.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

class Client;
class ConfigManager;
class RunBoard;

// The back end's one service: the configuration list, the runs and the login-start switch,
// behind the nine operations the page calls and SetReconnect. Thread-safe.
//
// Every operation that touches the list waits until startup has loaded the list. Other copies of
// the program and text editors may change the file meanwhile: each change is applied to what the
// file holds then (see ConfigManager::Change), and a listing reads a changed file again; a record
// this copy runs keeps its state, and a run whose record was deleted elsewhere is stopped. A
// change that reports a failed save leaves the list as it was.
//
// The runs are the RunSupervisor's; their reports, the auto-starts and the restarts after an edit
// (which may wait for the keyring or the file) are done in order on one thread of the App's.
// Destroying the App stops every run and waits for them (a run still dialling at most the dial's
// time-out), so no task outlives it. The program keeps its App until it exits; tests destroy
// theirs at the end of each test.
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
  // the ready signal and starts the flagged configurations. Called once. A failed save is
  // written to the diagnostic log. While the system reports no network, a flagged configuration
  // waits (listed "waiting") until it does, or kNetworkWaitBound at most; a run started after
  // such a wait dials its first connection again while that fails at the network level, still
  // listed "waiting". A flagged configuration that another live copy runs is not started (the
  // page shows it as run there) until that copy lets go of it. A flagged configuration that
  // cannot start (its key cannot be decrypted) has its error stored and notified.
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
  // Starts a run of the configuration and returns at once; a waiting one starts at once, even one
  // that another copy runs (the page asked the user). Fails with "proxy already running", "config
  // not found: <id>", or the reason its stored key cannot be used; nothing changes then.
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
  // RunSupervisor), listed "reconnecting" while it waits; its drop and its return are each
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
  // Removes this copy's runs file and publishes no more, for a program about to end without
  // destroying its App (the window closed, SIGTERM, logout); the runs end with the process.
  // Callable from any thread, more than once; a startup that comes later publishes nothing.
  void Withdraw();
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
  class Reports;

  // Starts id as kind: reads its key, clears its error and hands it to the supervisor.
  Result<> startRun(const std::string& id, StartKind kind);
  // Stores error as id's run error and, when notify, shows it in a notice; on the reports thread.
  void reportFailure(const std::string& id, const Error& error, bool notify);
  // Under mu: stores error as the run's, when it changed.
  void storeRunError(const std::string& id, const std::string& error);
  // Whether the first record with id has flag set, under mu held shared; false when there is none.
  bool flagged(const std::string& id, bool ProxyConfig::*flag);
  // The configuration's name, under mu held shared; empty when there is none.
  std::string nameOf(const std::string& id);
  // The records as the page sees them: copies with their computed status.
  std::vector<ProxyConfig> listing();
  // Under mu, held exclusively: reads the file again when another copy of the program or an
  // editor changed it, and stops this copy's runs whose records it no longer holds.
  void reloadChangedFile();
  // The plain key of the first record with id, under mu held shared; empty when there is none.
  std::string storedAuth(const std::string& id);
  // Fails with "config not found: <id>" when no record has the id (any longer).
  Result<> stillThere(const std::string& id);
  // UpdateConfig: merge gives the fields to set from the record as it is then.
  Result<> updateFields(const std::string& id, const std::string& newAuth,
                        const std::function<Result<EditedFields>(const ProxyConfig&)>& merge);
  // For a caller that has no one to report a failed save to: it goes to the diagnostic log.
  static void logFailedSave(const Result<>& saved);
  // Runs work on the reports thread, after the work posted before it.
  void post(std::function<void()> work);
  void reportsLoop();

  ContextPtr ctx;
  std::unique_ptr<ConfigManager> cfgMgr;
  // Guards cfgMgr: shared for listings, exclusive for changes. Taken before the supervisor's own
  // lock, never inside it; no holder waits for the network.
  std::shared_mutex mu;
  std::latch ready{1};

  AppEnvironment environment;

  // The reports thread's queue; the thread ends once ending is set and the queue is empty.
  std::mutex reportsMu;
  std::condition_variable reportsChanged;
  std::deque<std::function<void()>> reportQueue;  // under reportsMu
  bool reportsEnding = false;                     // under reportsMu
  std::thread reportsThread;

  std::unique_ptr<Reports> reports;
  std::unique_ptr<RunSupervisor> supervisor;
  // Publishes this copy's runs; made by startup, ended first by the destructor or by Withdraw.
  std::mutex boardMu;
  std::unique_ptr<RunBoard> board;  // under boardMu
  bool withdrawn = false;           // under boardMu
};

}  // namespace dovetun
