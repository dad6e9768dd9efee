#include "desktop/headless/tunnel_runs.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "common/log.h"
#include "desktop/headless/logged_name.h"
#include "desktop/service/client_fields.h"
#include "desktop/service/first_dial_retry.h"
#include "desktop/service/reconnecting_run.h"
#include "desktop/service/retry_wakes.h"
#include "desktop/service/wait_clock.h"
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
};

// Writes a flagged run's tries to the log.
class LoggedTries final : public ReconnectObserver {
 public:
  LoggedTries(std::string label, WaitClock& clock) : label(std::move(label)), clock(clock) {}

  void Starting(const std::shared_ptr<Client>&) override {
    if (tries++ > 0) Log("reconnecting " + label);
  }
  void Dropped(const Error& error) override { Log(label + " dropped: " + error.Text()); }
  void Waiting(const Error& error, WaitClock::TimePoint nextTry) override {
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(nextTry - clock.Now());
    Log(label + " reconnecting in " + std::to_string(pause.count()) + " ms: " + error.Text());
  }
  void Back() override { Log(label + " reconnected"); }

 private:
  std::string label;
  WaitClock& clock;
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
      LoggedTries tries(RunLabel(config), *clock);
      result = RunReconnecting(fields, runContext, &retry, {.clock = clock, .wakes = wakes.get()},
                               tries);
    } else {
      Client client(std::move(fields));
      result = client.Start(runContext, &retry);
    }
  }
  std::lock_guard lock(outcome->mu);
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
                    const std::shared_ptr<SleepMonitor>& sleep) {
  auto outcome = std::make_shared<Outcome>();
  // Shared with the run threads, which may outlive this call.
  auto wakes = std::make_shared<RetryWakes>();
  sleep->SetOnResume([wakes] { wakes->Resumed(); });
  auto stopped = stop->OnDone([outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->changed.notify_all();
  });
  ContextPtr runs = Context::WithCancel(stop);
  for (const ProxyConfig& config : configs) {
    // Detached: after a stop the process ends without waiting for a run still dialling.
    std::thread(runOne, config, runs, outcome, wakes).detach();
  }

  const auto total = static_cast<std::size_t>(configs.size());
  std::unique_lock lock(outcome->mu);
  outcome->changed.wait(lock, [&] { return stop->IsDone() || outcome->failures.size() == total; });
  lock.unlock();
  sleep->SetOnResume(nullptr);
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
