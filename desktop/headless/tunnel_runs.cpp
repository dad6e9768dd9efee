#include "desktop/headless/tunnel_runs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/client.h"
#include "common/local_time.h"
#include "common/log.h"
#include "desktop/headless/config_watcher.h"
#include "desktop/headless/logged_name.h"
#include "desktop/headless/run_reconcile.h"
#include "desktop/headless/stop_signal.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/logs/log_file.h"
#include "desktop/runs/client_fields.h"
#include "desktop/runs/first_dial_retry.h"
#include "desktop/runs/reconnecting_run.h"
#include "desktop/runs/retry_wakes.h"
#include "desktop/runs/wait_clock.h"
#include "desktop/store/config_manager.h"

namespace dovetun {
namespace {

constexpr auto kWaitForCancelledRuns = std::chrono::seconds(3);

// One configuration's run, from its start until a reload stops it (or the program ends).
struct Run {
  ProxyConfig config{};              // the fields it was started with
  ContextPtr context{};              // cancelled to stop it; also tells its thread which run it is
  std::shared_ptr<Client> client{};  // its current try's client, for the figures
  std::optional<std::string> failure{};  // "<name>: <error>" once it failed by itself
};

// What the runs report to the waiting caller, shared with the run threads, which may outlive it.
struct Outcome {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Run> runs;  // by id
  // Each failure as it happened, with the run it ended; the program's last word names the ones
  // of runs that are still there.
  std::vector<std::pair<ContextPtr, std::string>> failures;
  int threads = 0;           // run threads still going, stopped ones among them
  bool reloadAsked = false;  // the file changed, or SIGHUP came
};

// Returns the run of id that context belongs to, or none once a reload replaced or stopped it.
// Call with outcome.mu held.
Run* runOf(Outcome& outcome, const std::string& id, const ContextPtr& context) {
  auto found = outcome.runs.find(id);
  return found != outcome.runs.end() && found->second.context == context ? &found->second : nullptr;
}

// The figures of the runs going on that the server has accepted.
std::map<std::string, RunFigures> figuresOf(Outcome& outcome) {
  std::map<std::string, RunFigures> figures;
  std::lock_guard lock(outcome.mu);
  for (const auto& [id, run] : outcome.runs) {
    if (!run.client) continue;
    if (std::optional<RunFigures> now = run.client->Figures()) figures[id] = *now;
  }
  return figures;
}

// Puts the client of a run's current try where its figures are read.
void showClient(Outcome& outcome, const std::string& id, const ContextPtr& context,
                std::shared_ptr<Client> client) {
  std::lock_guard lock(outcome.mu);
  if (Run* run = runOf(outcome, id, context)) run->client = std::move(client);
}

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

// Writes a flagged run's tries to the log, and shows each try's figures.
class LoggedTries final : public ReconnectObserver {
 public:
  LoggedTries(const ProxyConfig& config, ContextPtr context, LogCopyPtr logCopy, WaitClock& clock,
              Outcome& outcome)
      : label(RunLabel(config)),
        logCopy(std::move(logCopy)),
        id(config.ID),
        context(std::move(context)),
        clock(clock),
        outcome(outcome) {}

  void Starting(const std::shared_ptr<Client>& client) override {
    if (tries++ > 0) Log("reconnecting " + label, logCopy);
    showClient(outcome, id, context, client);
  }
  void Dropped(const Error& error) override { Log(label + " dropped: " + error.Text(), logCopy); }
  void Waiting(const Error& error, WaitClock::TimePoint nextTry) override {
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(nextTry - clock.Now());
    Log(label + " reconnecting in " + std::to_string(pause.count()) + " ms: " + error.Text(),
        logCopy);
  }
  void Back() override { Log(label + " reconnected", logCopy); }

 private:
  std::string label;
  LogCopyPtr logCopy;
  std::string id;
  ContextPtr context;
  WaitClock& clock;
  Outcome& outcome;
  int tries = 0;
};

void runOne(ProxyConfig config, ContextPtr runContext, std::shared_ptr<Outcome> outcome,
            std::shared_ptr<RetryWakes> wakes) {
  Result<> result;
  // The configuration's log file gets the run's lines, its client's and these.
  LogCopyPtr logCopy = RunLogFor(config.ID);
  if (Result<std::string> auth = UsableAuth(config); !auth) {
    result = Fail(std::move(auth).error());
  } else {
    Log("starting " + RunLabel(config) + ": server " + config.ServerAddr + ", local " +
            config.LocalAddr + ", proto " + config.Proto,
        logCopy);
    ClientFields fields = ClientFieldsOf(config, std::move(*auth), logCopy);
    std::shared_ptr<WaitClock> clock = SteadyWaitClock();
    // As the window's auto-connect does once the network has come: at boot the service may
    // start before names and routes work, or before a server of the same machine listens.
    FirstDialRetry retry(
        clock, runContext,
        [label = RunLabel(config), clock, logCopy](const Error& error, auto nextTry) {
          Log(label + " cannot reach the server: " + error.Text() + "; " +
                  nextTryText(*clock, nextTry),
              logCopy);
        });
    if (config.Reconnect) {
      LoggedTries tries(config, runContext, logCopy, *clock, *outcome);
      result = RunReconnecting(fields, runContext, &retry, {.clock = clock, .wakes = wakes.get()},
                               tries);
    } else {
      auto client = std::make_shared<Client>(std::move(fields));
      showClient(*outcome, config.ID, runContext, client);
      result = client->Start(runContext, &retry);
    }
  }
  std::lock_guard lock(outcome->mu);
  // An error that follows a cancel is the cancel's doing, not a failure of the run.
  if (!result && !runContext->IsDone()) {
    Log(RunLabel(config) + " failed: " + result.error().Text(), logCopy);
    if (Run* run = runOf(*outcome, config.ID, runContext)) {
      run->failure = LoggedName(config.Name) + ": " + result.error().Text();
      outcome->failures.emplace_back(runContext, *run->failure);
    }
  }
  if (Run* run = runOf(*outcome, config.ID, runContext)) run->client.reset();
  --outcome->threads;
  outcome->changed.notify_all();
}

// Starts config's run on a thread of its own, under runs. Call with outcome.mu held.
void startRun(const ProxyConfig& config, const ContextPtr& runs,
              const std::shared_ptr<Outcome>& outcome, const std::shared_ptr<RetryWakes>& wakes) {
  ContextPtr context = Context::WithCancel(runs);
  outcome->runs[config.ID] = Run{.config = config, .context = context};
  ++outcome->threads;
  // Detached: after a stop the process ends without waiting for a run still dialling.
  std::thread(runOne, config, context, outcome, wakes).detach();
}

// Tells whether every run there is has failed (and there is one).
bool everyRunFailed(const Outcome& outcome) {
  if (outcome.runs.empty()) return false;
  for (const auto& [id, run] : outcome.runs) {
    if (!run.failure) return false;
  }
  return true;
}

// Reads the file again and starts, stops and restarts the runs as it now says, writing each
// change to the log. A file that cannot be read leaves the runs as they are.
void reload(const std::string& path, const ContextPtr& runs,
            const std::shared_ptr<Outcome>& outcome, const std::shared_ptr<RetryWakes>& wakes) {
  ConfigManager store(path);
  if (Result<> loaded = store.Load(); !loaded) {
    Log("reading " + path + " again: " + loaded.error().Text() + "; the runs go on as they are");
    return;
  }
  // The runs that end are cancelled with the lock let go (a cancel runs the run's own callbacks),
  // and before the new ones start, so an edited run's old registration goes first.
  std::vector<ContextPtr> ended;
  std::unique_lock lock(outcome->mu);
  std::vector<ProxyConfig> running;
  for (const auto& [id, run] : outcome->runs) running.push_back(run.config);
  RunChanges changes = ReconcileRuns(running, store.Configs);
  for (const ProxyConfig& config : changes.stops) {
    const bool inFile =
        std::ranges::find(store.Configs, config.ID, &ProxyConfig::ID) != store.Configs.end();
    Log("stopping " + RunLabel(config) +
        (inFile ? ": no longer flagged for auto-connect in the file" : ": no longer in the file"));
    ended.push_back(outcome->runs[config.ID].context);
    outcome->runs.erase(config.ID);
  }
  for (const ProxyConfig& config : changes.restarts) {
    Log("restarting " + RunLabel(config) + ": its fields changed in the file");
    ended.push_back(outcome->runs[config.ID].context);
  }
  for (const ProxyConfig& config : changes.starts) {
    Log(RunLabel(config) + " is flagged for auto-connect in the file");
  }
  if (changes.stops.empty() && changes.restarts.empty() && changes.starts.empty()) {
    Log("read " + path + " again: no run to start, stop or restart");
  }
  lock.unlock();
  for (const ContextPtr& context : ended) context->Cancel();
  lock.lock();
  for (const ProxyConfig& config : changes.restarts) startRun(config, runs, outcome, wakes);
  for (const ProxyConfig& config : changes.starts) startRun(config, runs, outcome, wakes);
}

}  // namespace

std::string RunLabel(const ProxyConfig& config) {
  // Names and ids come from a file that may be edited by hand: an escape byte must not reach
  // the terminal or the journal as one.
  return LoggedName(config.Name) + " (" + LoggedName(config.ID) + ")";
}

Result<> RunTunnels(const std::vector<ProxyConfig>& configs, const ContextPtr& stop,
                    const std::shared_ptr<SleepMonitor>& sleep,
                    const std::shared_ptr<NetworkMonitor>& network, const std::string& follow) {
  auto outcome = std::make_shared<Outcome>();
  // Shared with the run threads, which may outlive this call.
  auto wakes = std::make_shared<RetryWakes>();
  sleep->SetOnResume([wakes] { wakes->Resumed(); });
  network->SetOnChange([wakes, network = network.get()] {
    if (network->IsOnline()) wakes->Wake();
  });
  auto stopped = stop->OnDone([outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->changed.notify_all();
  });
  ContextPtr runs = Context::WithCancel(stop);
  // Other copies of the program, the window among them, see these runs and their figures.
  RunBoard board(RunsFolder(), [outcome] { return figuresOf(*outcome); });
  {
    std::lock_guard lock(outcome->mu);
    for (const ProxyConfig& config : configs) startRun(config, runs, outcome, wakes);
  }

  std::unique_ptr<ConfigWatcher> watcher;
  if (!follow.empty()) {
    auto askReload = [outcome] {
      std::lock_guard lock(outcome->mu);
      outcome->reloadAsked = true;
      outcome->changed.notify_all();
    };
    OnReloadSignal(askReload);
    Result<std::unique_ptr<ConfigWatcher>> started =
        ConfigWatcher::Start(std::filesystem::path(follow), askReload);
    if (started) {
      watcher = std::move(*started);
    } else {
      Log("following " + follow + ": " + started.error().Text() + "; SIGHUP reads it again");
    }
  }

  std::unique_lock lock(outcome->mu);
  for (;;) {
    outcome->changed.wait(
        lock, [&] { return stop->IsDone() || outcome->reloadAsked || everyRunFailed(*outcome); });
    if (stop->IsDone() || !outcome->reloadAsked) break;
    outcome->reloadAsked = false;
    lock.unlock();
    reload(follow, runs, outcome, wakes);
    lock.lock();
  }
  lock.unlock();
  OnReloadSignal(nullptr);
  watcher.reset();
  sleep->SetOnResume(nullptr);
  network->SetOnChange(nullptr);
  lock.lock();
  if (stop->IsDone()) {
    lock.unlock();
    Log("stopping");
    runs->Cancel();
    lock.lock();
    outcome->changed.wait_for(lock, kWaitForCancelledRuns, [&] { return outcome->threads == 0; });
    return {};
  }
  std::vector<std::string> failures;
  for (const auto& [context, text] : outcome->failures) {
    for (const auto& [id, run] : outcome->runs) {
      if (run.context == context) failures.push_back(text);
    }
  }
  if (failures.size() == 1) return Fail(failures.front());
  std::string text = "every run failed: ";
  for (std::size_t index = 0; index < failures.size(); ++index) {
    text += (index == 0 ? "" : "; ") + failures[index];
  }
  return Fail(text);
}

}  // namespace dovetun
