#include "desktop/headless/tunnel_runs.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "common/log.h"
#include "desktop/headless/logged_name.h"
#include "desktop/live/run_board.h"
#include "desktop/live/runs_folder.h"
#include "desktop/runs/client_fields.h"
#include "desktop/runs/first_dial_retry.h"
#include "desktop/runs/reconnecting_run.h"
#include "desktop/runs/retry_wakes.h"
#include "desktop/runs/wait_clock.h"
#include "desktop/store/config_manager.h"

namespace dovetun {
namespace {

constexpr auto kWaitForCancelledRuns = std::chrono::seconds(3);

// What the runs report to the waiting caller, shared with the run threads, which may outlive it.
struct Outcome {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> failures;  // "<name>: <error>", in the order they happened
  int ended = 0;
  std::map<std::string, std::shared_ptr<Client>> clients;  // the runs going on, by id
};

// The figures of the runs going on that the server has accepted.
std::map<std::string, RunFigures> figuresOf(Outcome& outcome) {
  std::map<std::string, RunFigures> figures;
  std::lock_guard lock(outcome.mu);
  for (const auto& [id, client] : outcome.clients) {
    if (std::optional<RunFigures> now = client->Figures()) figures[id] = *now;
  }
  return figures;
}

// Puts the client of a run's current try where its figures are read.
void showClient(Outcome& outcome, const std::string& id, std::shared_ptr<Client> client) {
  std::lock_guard lock(outcome.mu);
  outcome.clients[id] = std::move(client);
}

// Writes a flagged run's tries to the log, and shows each try's figures.
class LoggedTries final : public ReconnectObserver {
 public:
  LoggedTries(const ProxyConfig& config, WaitClock& clock, Outcome& outcome)
      : label(RunLabel(config)), id(config.ID), clock(clock), outcome(outcome) {}

  void Starting(const std::shared_ptr<Client>& client) override {
    if (tries++ > 0) Log("reconnecting " + label);
    showClient(outcome, id, client);
  }
  void Dropped(const Error& error) override { Log(label + " dropped: " + error.Text()); }
  void Waiting(const Error& error, WaitClock::TimePoint nextTry) override {
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(nextTry - clock.Now());
    Log(label + " reconnecting in " + std::to_string(pause.count()) + " ms: " + error.Text());
  }
  void Back() override { Log(label + " reconnected"); }

 private:
  std::string label;
  std::string id;
  WaitClock& clock;
  Outcome& outcome;
  int tries = 0;
};

void runOne(ProxyConfig config, ContextPtr runContext, std::shared_ptr<Outcome> outcome,
            std::shared_ptr<RetryWakes> wakes) {
  Result<> result;
  if (Result<std::string> auth = UsableAuth(config); !auth) {
    result = Fail(std::move(auth).error());
  } else {
    Log("starting " + RunLabel(config) + ": server " + config.ServerAddr + ", local " +
        config.LocalAddr + ", proto " + config.Proto);
    ClientFields fields = ClientFieldsOf(config, std::move(*auth));
    std::shared_ptr<WaitClock> clock = SteadyWaitClock();
    // As the window's auto-connect does once the network has come: at boot the service may
    // start before names and routes work, or before a server of the same machine listens.
    FirstDialRetry retry(clock, runContext);
    if (config.Reconnect) {
      LoggedTries tries(config, *clock, *outcome);
      result = RunReconnecting(fields, runContext, &retry, {.clock = clock, .wakes = wakes.get()},
                               tries);
    } else {
      auto client = std::make_shared<Client>(std::move(fields));
      showClient(*outcome, config.ID, client);
      result = client->Start(runContext, &retry);
    }
  }
  std::lock_guard lock(outcome->mu);
  outcome->clients.erase(config.ID);
  // An error that follows a cancel is the cancel's doing, not a failure of the run.
  if (!result && !runContext->IsDone()) {
    Log(RunLabel(config) + " failed: " + result.error().Text());
    outcome->failures.push_back(LoggedName(config.Name) + ": " + result.error().Text());
  }
  ++outcome->ended;
  outcome->changed.notify_all();
}

}  // namespace

std::string RunLabel(const ProxyConfig& config) {
  // Names and ids come from a file that may be edited by hand: an escape byte must not reach
  // the terminal or the journal as one.
  return LoggedName(config.Name) + " (" + LoggedName(config.ID) + ")";
}

Result<> RunTunnels(const std::vector<ProxyConfig>& configs, const ContextPtr& stop,
                    const std::shared_ptr<SleepMonitor>& sleep,
                    const std::shared_ptr<NetworkMonitor>& network) {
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
  for (const ProxyConfig& config : configs) {
    // Detached: after a stop the process ends without waiting for a run still dialling.
    std::thread(runOne, config, runs, outcome, wakes).detach();
  }

  const auto total = static_cast<std::size_t>(configs.size());
  std::unique_lock lock(outcome->mu);
  outcome->changed.wait(lock, [&] { return stop->IsDone() || outcome->failures.size() == total; });
  lock.unlock();
  sleep->SetOnResume(nullptr);
  network->SetOnChange(nullptr);
  lock.lock();
  if (stop->IsDone()) {
    lock.unlock();
    Log("stopping");
    runs->Cancel();
    lock.lock();
    outcome->changed.wait_for(lock, kWaitForCancelledRuns,
                              [&] { return static_cast<std::size_t>(outcome->ended) == total; });
    return {};
  }
  if (total == 1) return Fail(outcome->failures.front());
  std::string text = "every run failed: ";
  for (std::size_t index = 0; index < outcome->failures.size(); ++index) {
    text += (index == 0 ? "" : "; ") + outcome->failures[index];
  }
  return Fail(text);
}

}  // namespace dovetun
