#include "desktop/headless/tunnel_runs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/local_time.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "desktop/headless/config_watcher.h"
#include "desktop/headless/logged_name.h"
#include "desktop/headless/run_reconcile.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/logs/log_file.h"
#include "desktop/metrics/metrics_source.h"
#include "desktop/runs/client_fields.h"
#include "desktop/runs/run_supervisor.h"
#include "desktop/store/config_manager.h"

namespace dovetun {
namespace {

constexpr auto kWaitForCancelledRuns = std::chrono::seconds(3);

// Returns "next try at hh:mm:ss (in N s)", for a try at nextTry on clock.
std::string nextTryText(WaitClock& clock, WaitClock::TimePoint nextTry) {
  auto pause = std::chrono::ceil<std::chrono::seconds>(nextTry - clock.Now());
  std::tm local = LocalTime(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
      pause));
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &local);
  return std::string("next try at ") + at + " (in " + std::to_string(pause.count()) + " s)";
}

// Writes every run's events to the log and to its configuration's log file, and keeps the runs
// there are, with the failed ones, for the waiting caller.
class LoggedRuns final : public RunEvents {
 public:
  explicit LoggedRuns(std::shared_ptr<WaitClock> clock) : clock(std::move(clock)) {}

  // Notes config as run from now on, with the fields it is started with.
  void Add(const ProxyConfig& config) {
    std::lock_guard lock(mu);
    runs.insert_or_assign(config.ID, Entry{.config = config,
                                           .label = RunLabel(config),
                                           .name = LoggedName(config.Name),
                                           .logCopy = RunLogFor(config.ID)});
  }
  // Forgets id's run, which was stopped.
  void Remove(const std::string& id) {
    std::lock_guard lock(mu);
    runs.erase(id);
    changed.notify_all();
  }
  LogCopyPtr LogCopyOf(const std::string& id) {
    std::lock_guard lock(mu);
    auto found = runs.find(id);
    return found == runs.end() ? nullptr : found->second.logCopy;
  }
  // The configurations that run, as they were started.
  std::vector<ProxyConfig> Running() {
    std::lock_guard lock(mu);
    std::vector<ProxyConfig> configs;
    for (const auto& [id, entry] : runs) configs.push_back(entry.config);
    return configs;
  }

  void Starting(const std::string& id, int tryNumber) override {
    Line line = lineOf(id);
    const ProxyConfig& config = line.config;
    log(line, tryNumber == 0 ? "starting " + line.label + ": server " + config.ServerAddr +
                                   ", local " + config.LocalAddr + ", proto " + config.Proto
                             : "reconnecting " + line.label);
  }
  void Elsewhere(const std::string& id, std::int64_t pid) override {
    Line line = lineOf(id);
    log(line, line.label + " is run by process " + std::to_string(pid) + "; not started here");
  }
  void Unreachable(const std::string& id, const Error& error,
                   WaitClock::TimePoint nextTry) override {
    Line line = lineOf(id);
    log(line, line.label + " cannot reach the server: " + error.Text() + "; " +
                  nextTryText(*clock, nextTry));
  }
  void Dropped(const std::string& id, const Error& error) override {
    Line line = lineOf(id);
    log(line, line.label + " dropped: " + error.Text());
  }
  void Waiting(const std::string& id, const Error& error, WaitClock::TimePoint nextTry) override {
    Line line = lineOf(id);
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(nextTry - clock->Now());
    log(line,
        line.label + " reconnecting in " + std::to_string(pause.count()) + " ms: " + error.Text());
  }
  void Back(const std::string& id) override {
    Line line = lineOf(id);
    log(line, line.label + " reconnected");
    std::lock_guard lock(mu);
    if (auto found = runs.find(id); found != runs.end()) ++found->second.reconnects;
  }
  void Failed(const std::string& id, const Error& error, bool) override {
    Line line = lineOf(id);
    log(line, line.label + " failed: " + error.Text());
    std::lock_guard lock(mu);
    auto found = runs.find(id);
    if (found == runs.end()) return;
    found->second.failed = true;
    failures.emplace_back(id, line.name + ": " + error.Text());
    changed.notify_all();
  }

  // Asks the waiting caller to read the file again.
  void AskReload() {
    std::lock_guard lock(mu);
    reloadAsked = true;
    changed.notify_all();
  }
  // Wakes the waiting caller, to look at stop.
  void Poke() {
    std::lock_guard lock(mu);
    changed.notify_all();
  }

  enum class Next { kStop, kReload, kAllFailed };
  // Waits until stop has ended, a reload was asked for, or every run there is has failed.
  Next WaitFor(const ContextPtr& stop) {
    std::unique_lock lock(mu);
    for (;;) {
      if (stop->IsDone()) return Next::kStop;
      if (reloadAsked) {
        reloadAsked = false;
        return Next::kReload;
      }
      if (everyRunFailed()) return Next::kAllFailed;
      changed.wait(lock);
    }
  }
  // The runs' figures for a scraper: live, the board's last sample (nothing read from the data
  // path), with the names and reconnects of the runs there are.
  std::vector<MetricsRun> Metrics(const LiveRuns& live) {
    std::lock_guard lock(mu);
    std::vector<MetricsRun> figures;
    for (const auto& [id, entry] : runs) {
      MetricsRun run;
      run.id = id;
      run.name = entry.config.Name;
      run.reconnects = entry.reconnects;
      if (auto found = live.find(id); found != live.end()) {
        run.up = true;
        run.since = found->second.since;
        run.visitors = found->second.visitors;
      }
      figures.push_back(std::move(run));
    }
    return figures;
  }
  // "<name>: <error>" of each run there is that failed, in the order they failed.
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu);
    std::vector<std::string> texts;
    for (const auto& [id, text] : failures) {
      auto found = runs.find(id);
      if (found != runs.end() && found->second.failed) texts.push_back(text);
    }
    return texts;
  }

 private:
  struct Entry {
    ProxyConfig config;
    std::string label;  // RunLabel
    std::string name;   // LoggedName
    LogCopyPtr logCopy;
    bool failed = false;
    std::uint64_t reconnects = 0;  // tries after the first that registered again
  };
  struct Line {
    ProxyConfig config;
    std::string label;
    std::string name;
    LogCopyPtr logCopy;
  };

  Line lineOf(const std::string& id) {
    std::lock_guard lock(mu);
    auto found = runs.find(id);
    if (found == runs.end()) {
      Line unknown;
      unknown.label = LoggedName(id);
      return unknown;
    }
    const Entry& entry = found->second;
    return {entry.config, entry.label, entry.name, entry.logCopy};
  }
  static void log(const Line& line, const std::string& text) { Log(text, line.logCopy); }
  bool everyRunFailed() const {
    if (runs.empty()) return false;
    return std::ranges::all_of(runs, [](const auto& run) { return run.second.failed; });
  }

  std::shared_ptr<WaitClock> clock;
  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::map<std::string, Entry> runs;
  std::vector<std::pair<std::string, std::string>> failures;  // id, "<name>: <error>"
  bool reloadAsked = false;
};

// Starts config's run; a key that cannot be decrypted fails it at once, as does a second record
// of an id.
void startRun(RunSupervisor& supervisor, LoggedRuns& events, const ProxyConfig& config) {
  events.Add(config);
  Result<std::string> auth = UsableAuth(config);
  Result<> started =
      auth ? supervisor.Start(config.ID, ClientFieldsOf(config, *auth, events.LogCopyOf(config.ID)),
                              config.Reconnect, StartKind::kAuto)
           : Result<>(Fail(auth.error()));
  if (!started) events.Failed(config.ID, started.error(), false);
}

// Reads the file again and starts, stops and restarts the runs as it now says, writing each
// change to the log. A file that cannot be read leaves the runs as they are.
void reload(const std::string& path, RunSupervisor& supervisor, LoggedRuns& events) {
  ConfigManager store(path);
  if (Result<> loaded = store.Load(); !loaded) {
    Log("reading " + path + " again: " + loaded.error().Text() + "; the runs go on as they are");
    return;
  }
  RunChanges changes = ReconcileRuns(events.Running(), store.Configs);
  for (const ProxyConfig& config : changes.stops) {
    const bool inFile =
        std::ranges::find(store.Configs, config.ID, &ProxyConfig::ID) != store.Configs.end();
    Log("stopping " + RunLabel(config) +
        (inFile ? ": no longer flagged for auto-connect in the file" : ": no longer in the file"));
    supervisor.Stop(config.ID);
    events.Remove(config.ID);
  }
  // An edited run's old registration goes before the new one starts.
  for (const ProxyConfig& config : changes.restarts) {
    Log("restarting " + RunLabel(config) + ": its fields changed in the file");
    supervisor.Stop(config.ID);
  }
  for (const ProxyConfig& config : changes.starts) {
    Log(RunLabel(config) + " is flagged for auto-connect in the file");
  }
  if (changes.stops.empty() && changes.restarts.empty() && changes.starts.empty()) {
    Log("read " + path + " again: no run to start, stop or restart");
  }
  for (const ProxyConfig& config : changes.restarts) startRun(supervisor, events, config);
  for (const ProxyConfig& config : changes.starts) startRun(supervisor, events, config);
}

}  // namespace

std::string RunLabel(const ProxyConfig& config) {
  // Names and ids come from a file that may be edited by hand: an escape byte must not reach
  // the terminal or the journal as one.
  return LoggedName(config.Name) + " (" + LoggedName(config.ID) + ")";
}

Result<> RunTunnels(const std::vector<ProxyConfig>& configs, const ContextPtr& stop,
                    const std::shared_ptr<SleepMonitor>& sleep,
                    const std::shared_ptr<NetworkMonitor>& network, const std::string& follow,
                    const std::function<void(MetricsSource)>& metrics) {
  std::shared_ptr<WaitClock> clock = SteadyWaitClock();
  // Both are left behind, not destroyed, when a run still dials after a stop: the process ends
  // without waiting for it.
  auto events = std::make_unique<LoggedRuns>(clock);
  // At boot the service may start before names and routes work, or before a server of the same
  // machine listens: every first dial is retried.
  auto supervisor = std::make_unique<RunSupervisor>(
      RunSystem{.network = network, .sleep = sleep, .clock = clock},
      RunPolicy{.alwaysRetryFirstDial = true, .claims = ClaimsFolder()}, *events);
  auto stopped = stop->OnDone([events = events.get()] { events->Poke(); });
  {
    // Other copies of the program, the window among them, see these runs and their figures.
    RunBoard board(RunsFolder(), [&supervisor] { return supervisor->Figures(); });
    // The scraper's source reads the board, so it is taken back before the board ends.
    struct MetricsShown {
      const std::function<void(MetricsSource)>& metrics;
      ~MetricsShown() {
        if (metrics) metrics(nullptr);
      }
    } metricsShown{metrics};
    if (metrics) {
      metrics([events = events.get(), &board] { return events->Metrics(board.Own()); });
    }
    for (const ProxyConfig& config : configs) startRun(*supervisor, *events, config);

    std::unique_ptr<ConfigWatcher> watcher;
    if (!follow.empty()) {
      auto askReload = [events = events.get()] { events->AskReload(); };
      OnReloadSignal(askReload);
      Result<std::unique_ptr<ConfigWatcher>> started =
          ConfigWatcher::Start(std::filesystem::path(follow), askReload);
      if (started) {
        watcher = std::move(*started);
      } else {
        Log("following " + follow + ": " + started.error().Text() + "; SIGHUP reads it again");
      }
    }
    LoggedRuns::Next next;
    while ((next = events->WaitFor(stop)) == LoggedRuns::Next::kReload) {
      reload(follow, *supervisor, *events);
    }
    OnReloadSignal(nullptr);
    watcher.reset();
    if (next == LoggedRuns::Next::kAllFailed) {
      std::vector<std::string> failures = events->Failures();
      if (failures.size() == 1) return Fail(failures.front());
      std::string text = "every run failed: ";
      for (std::size_t index = 0; index < failures.size(); ++index) {
        text += (index == 0 ? "" : "; ") + failures[index];
      }
      return Fail(text);
    }
    Log("stopping");
    if (!supervisor->StopAll(kWaitForCancelledRuns)) {
      (void)supervisor.release();
      (void)events.release();
    }
  }
  return {};
}

}  // namespace dovetun
