#include "desktop/headless/tunnel_runs.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "desktop/headless/logged_name.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/runs/client_fields.h"
#include "desktop/runs/run_supervisor.h"
#include "desktop/store/config_manager.h"

namespace dovetun {
namespace {

constexpr auto kWaitForCancelledRuns = std::chrono::seconds(3);

// Writes every run's events to the log, and counts the failed runs for the waiting caller.
class LoggedRuns final : public RunEvents {
 public:
  LoggedRuns(const std::vector<ProxyConfig>& configs, std::shared_ptr<WaitClock> clock)
      : clock(std::move(clock)) {
    for (const ProxyConfig& config : configs) {
      labels[config.ID] = RunLabel(config);
      names[config.ID] = LoggedName(config.Name);
      servers[config.ID] = ": server " + config.ServerAddr + ", local " + config.LocalAddr +
                           ", proto " + config.Proto;
    }
  }

  void Starting(const std::string& id, int tryNumber) override {
    Log(tryNumber == 0 ? "starting " + labels[id] + servers[id] : "reconnecting " + labels[id]);
  }
  void Elsewhere(const std::string& id, std::int64_t pid) override {
    Log(labels[id] + " is run by process " + std::to_string(pid) + "; not started here");
  }
  void Dropped(const std::string& id, const Error& error) override {
    Log(labels[id] + " dropped: " + error.Text());
  }
  void Waiting(const std::string& id, const Error& error, WaitClock::TimePoint nextTry) override {
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(nextTry - clock->Now());
    Log(labels[id] + " reconnecting in " + std::to_string(pause.count()) + " ms: " + error.Text());
  }
  void Back(const std::string& id) override { Log(labels[id] + " reconnected"); }
  void Failed(const std::string& id, const Error& error, bool) override {
    Log(labels[id] + " failed: " + error.Text());
    std::lock_guard lock(mu);
    failures.push_back(names[id] + ": " + error.Text());
    changed.notify_all();
  }

  // Waits until stop has ended or count runs have failed; returns the failures.
  std::vector<std::string> WaitFor(const ContextPtr& stop, std::size_t count) {
    auto stopped = stop->OnDone([this] {
      std::lock_guard lock(mu);
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stop->IsDone() || failures.size() == count; });
    return failures;
  }

 private:
  // Read only once the runs have started.
  std::map<std::string, std::string> labels, names, servers;
  std::shared_ptr<WaitClock> clock;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> failures;  // "<name>: <error>", in the order they happened
};

}  // namespace

std::string RunLabel(const ProxyConfig& config) {
  // Names and ids come from a file that may be edited by hand: an escape byte must not reach
  // the terminal or the journal as one.
  return LoggedName(config.Name) + " (" + LoggedName(config.ID) + ")";
}

Result<> RunTunnels(const std::vector<ProxyConfig>& configs, const ContextPtr& stop,
                    const std::shared_ptr<SleepMonitor>& sleep,
                    const std::shared_ptr<NetworkMonitor>& network) {
  std::shared_ptr<WaitClock> clock = SteadyWaitClock();
  // Both are left behind, not destroyed, when a run still dials after a stop: the process ends
  // without waiting for it.
  auto events = std::make_unique<LoggedRuns>(configs, clock);
  // At boot the service may start before names and routes work, or before a server of the same
  // machine listens: every first dial is retried.
  auto supervisor = std::make_unique<RunSupervisor>(
      RunSystem{.network = network, .sleep = sleep, .clock = clock},
      RunPolicy{.alwaysRetryFirstDial = true, .claims = ClaimsFolder()}, *events);
  {
    // Other copies of the program, the window among them, see these runs and their figures.
    RunBoard board(RunsFolder(), [&supervisor] { return supervisor->Figures(); });
    for (const ProxyConfig& config : configs) {
      // A key that cannot be decrypted fails its run at once, as does a second record of an id.
      Result<std::string> auth = UsableAuth(config);
      Result<> started = auth ? supervisor->Start(config.ID, ClientFieldsOf(config, *auth),
                                                  config.Reconnect, StartKind::kAuto)
                              : Result<>(Fail(auth.error()));
      if (!started) events->Failed(config.ID, started.error(), false);
    }
    std::vector<std::string> failures = events->WaitFor(stop, configs.size());
    if (!stop->IsDone()) {
      if (configs.size() == 1) return Fail(failures.front());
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
