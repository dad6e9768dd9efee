#include "desktop/runs/run_supervisor.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "client/dial_retry.h"
#include "common/io_pool.h"
#include "common/log.h"
#include "desktop/live/run_claim.h"
#include "desktop/runs/reconnect_backoff.h"

namespace dovetun {
namespace {

// How long a start that another copy holds waits for that copy to write its process id.
constexpr auto kUnnamedPoll = std::chrono::milliseconds(20);
constexpr int kUnnamedPolls = 10;

RunSystem withDefaults(RunSystem system) {
  if (!system.network) system.network = AlwaysOnline();
  if (!system.sleep) system.sleep = NoSleepMonitor();
  if (!system.clock) system.clock = SteadyWaitClock();
  return system;
}

// Waits on clock until deadline or until ctx ends, on executor; true when the deadline came. Not
// a coroutine itself: GCC 12 mishandles a coroutine's by-value arguments in a co_await.
asio::awaitable<bool> waitUntil(WaitClock& clock, WaitClock::TimePoint deadline, ContextPtr ctx,
                                asio::any_io_executor executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&clock, deadline, ctx = std::move(ctx), executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        clock.WaitUntil(deadline, ctx, executor,
                        [shared](bool reached) { std::move (*shared)(reached); });
      },
      asio::use_awaitable);
}

}  // namespace

struct RunSupervisor::Run {
  std::string id;
  ClientFields fields;
  bool reconnect = false;
  StartKind kind = StartKind::kManual;
  ContextPtr cancel;            // ends the run
  bool everRegistered = false;  // the run's task's own

  // Under the supervisor's mu:
  RunView view;
  std::shared_ptr<Client> client;  // the current try's
  ContextPtr wakeable;             // the pause a wake ends
  ContextPtr attempt;              // the try a resume ends (runs flagged to reconnect)
  bool stopping = false;           // in stopping until its task ends
};

// One try's connection events; Registered comes on the connection's loop.
class RunSupervisor::TryEvents final : public DialRetry {
 public:
  TryEvents(RunSupervisor& supervisor, Run& run, bool announceBack)
      : supervisor(supervisor), run(run), announceBack(announceBack) {}

  bool Again(const Error&) override { return false; }
  void Connected() override {
    connected = true;
    std::lock_guard lock(supervisor.mu);
    if (run.view.state == RunState::kWaitingForNetwork) run.view = {RunState::kDialling};
  }
  void Registered() override {
    registered = true;
    supervisor.setState(run, RunState::kRunning);
    if (announceBack) supervisor.events.Back(run.id);
  }

  bool connected = false;
  std::atomic<bool> registered{false};

 private:
  RunSupervisor& supervisor;
  Run& run;
  bool announceBack;
};

RunSupervisor::RunSupervisor(RunSystem given, RunPolicy policy, RunEvents& events)
    : system(withDefaults(std::move(given))), policy(std::move(policy)), events(events) {
  system.network->SetOnChange([this] { networkChanged(); });
  system.sleep->SetOnResume([this] { resumed(); });
}

RunSupervisor::~RunSupervisor() { Close(); }

void RunSupervisor::Close() {
  system.network->SetOnChange(nullptr);
  system.sleep->SetOnResume(nullptr);
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  root->Cancel();
  std::unique_lock lock(mu);
  allEnded.wait(lock, [this] { return going == 0; });
}

Result<> RunSupervisor::Start(const std::string& id, ClientFields fields, bool reconnect,
                              StartKind kind) {
  auto run = std::make_shared<Run>();
  run->id = id;
  run->fields = std::move(fields);
  run->reconnect = reconnect;
  run->kind = kind;
  run->cancel = Context::WithCancel(root);
  // Listed as its task will find it, from the start.
  if (kind == StartKind::kAuto && policy.networkWaitBound.count() > 0 &&
      !system.network->IsOnline()) {
    run->view = {RunState::kWaitingForNetwork};
  }
  std::shared_ptr<Run> replaced;
  {
    std::lock_guard lock(mu);
    if (closing) return Fail("stopping");
    if (auto found = runs.find(id); found != runs.end()) {
      RunState state = found->second->view.state;
      if (state != RunState::kWaitingForNetwork && state != RunState::kElsewhere) {
        return Fail("proxy already running");
      }
      replaced = found->second;
      markStopping(*replaced);
    }
    runs.insert_or_assign(id, run);
    ++going;
  }
  if (replaced) replaced->cancel->Cancel();
  asio::co_spawn(IoPool::Shared().Next(), tries(run),
                 [this, run](std::exception_ptr failure, Result<> result) {
                   if (failure) result = Fail(InternalError(failure));
                   ended(run, result);
                 });
  return {};
}

void RunSupervisor::ended(const std::shared_ptr<Run>& run, const Result<>& result) {
  {
    std::lock_guard lock(mu);
    if (auto found = runs.find(run->id); found != runs.end() && found->second == run) {
      runs.erase(found);
    }
    run->client.reset();
    if (run->stopping) {
      if (auto ending = stopping.find(run->id); ending != stopping.end()) stopping.erase(ending);
    }
  }
  // An error that follows a stop is the stop's doing, not a failure of the run.
  if (!result && !run->cancel->IsDone()) {
    events.Failed(run->id, result.error(), run->everRegistered);
  }
  std::lock_guard lock(mu);
  --going;
  allEnded.notify_all();
}

bool RunSupervisor::Stop(const std::string& id) {
  std::shared_ptr<Run> taken;
  {
    std::lock_guard lock(mu);
    auto found = runs.find(id);
    if (found == runs.end()) return false;
    taken = std::move(found->second);
    runs.erase(found);
    markStopping(*taken);
  }
  taken->cancel->Cancel();
  return true;
}

bool RunSupervisor::StopAll(std::chrono::milliseconds timeout) {
  std::map<std::string, std::shared_ptr<Run>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(runs);
    for (const auto& [id, run] : taken) markStopping(*run);
  }
  for (const auto& [id, run] : taken) run->cancel->Cancel();
  std::unique_lock lock(mu);
  return allEnded.wait_for(lock, timeout, [this] { return going == 0; });
}

std::optional<RunView> RunSupervisor::View(const std::string& id) {
  std::lock_guard lock(mu);
  auto found = runs.find(id);
  if (found == runs.end()) return std::nullopt;
  return found->second->view;
}

std::map<std::string, RunFigures> RunSupervisor::Figures() {
  std::vector<std::pair<std::string, std::shared_ptr<Client>>> clients;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, run] : runs) {
      if (run->client) clients.emplace_back(id, run->client);
    }
  }
  std::map<std::string, RunFigures> figures;
  for (const auto& [id, client] : clients) {
    if (std::optional<RunFigures> now = client->Figures()) figures[id] = *now;
  }
  return figures;
}

std::vector<std::string> RunSupervisor::Ids() {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  for (const auto& [id, run] : runs) ids.push_back(id);
  return ids;
}

void RunSupervisor::markStopping(Run& run) {
  run.stopping = true;
  stopping.insert(run.id);
}

void RunSupervisor::setState(Run& run, RunState state, WaitClock::TimePoint nextTry) {
  std::lock_guard lock(mu);
  run.view = {state, nextTry};
}

asio::awaitable<bool> RunSupervisor::pause(const std::shared_ptr<Run>& run,
                                           WaitClock::TimePoint deadline,
                                           std::optional<std::uint64_t> wakeableSince) {
  ContextPtr waitContext = Context::WithCancel(run->cancel);
  if (wakeableSince) {
    std::lock_guard lock(mu);
    // A wake that came since the mark is not lost: the pause is over at once.
    if (wakes != *wakeableSince) co_return !run->cancel->IsDone();
    run->wakeable = waitContext;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiting = waitUntil(*system.clock, deadline, waitContext, executor);
  co_await std::move(waiting);
  if (wakeableSince) {
    std::lock_guard lock(mu);
    if (run->wakeable == waitContext) run->wakeable.reset();
  }
  co_return !run->cancel->IsDone();
}

std::uint64_t RunSupervisor::wakeMark() {
  std::lock_guard lock(mu);
  return wakes;
}

asio::awaitable<Result<>> RunSupervisor::tries(std::shared_ptr<Run> run) {
  WaitClock& clock = *system.clock;
  const std::string& id = run->id;

  // A claim that cannot be taken for want of the folder does not keep the run from starting.
  std::optional<RunClaim> claim;
  bool toldElsewhere = false;
  int unnamedPolls = 0;
  while (!policy.claims.empty()) {
    auto taken = RunClaim::TryTake(policy.claims, id);
    if (!taken) {
      Log("claim run of " + id + ": " + taken.error().Text());
      break;
    }
    if (auto* held = std::get_if<RunClaim>(&*taken)) {
      claim.emplace(std::move(*held));
      if (toldElsewhere && policy.stillAutoStart && !policy.stillAutoStart(id)) {
        co_return Result<>();
      }
      break;
    }
    // The user was asked before a manual start of a configuration that another copy runs.
    if (run->kind == StartKind::kManual) break;
    std::int64_t holder = std::get<RunClaim::HeldElsewhere>(*taken).pid;
    // An earlier run of the configuration here, stopped for a restart, still ends.
    bool ownRunEnding = false;
    {
      std::lock_guard lock(mu);
      ownRunEnding = stopping.contains(id);
    }
    if (!ownRunEnding) setState(*run, RunState::kElsewhere);
    // A copy that has just taken the claim names itself a moment later.
    if (ownRunEnding || (!toldElsewhere && holder == 0 && unnamedPolls++ < kUnnamedPolls)) {
      if (!co_await pause(run, clock.Now() + kUnnamedPoll, std::nullopt)) co_return Result<>();
      continue;
    }
    if (!toldElsewhere) {
      toldElsewhere = true;
      events.Elsewhere(id, holder);
    }
    if (!co_await pause(run, clock.Now() + kClaimPoll, std::nullopt)) co_return Result<>();
  }

  bool retryFirst = run->kind == StartKind::kAuto && policy.alwaysRetryFirstDial;
  if (run->kind == StartKind::kAuto && policy.networkWaitBound.count() > 0) {
    const WaitClock::TimePoint deadline = clock.Now() + policy.networkWaitBound;
    bool waited = false;
    for (;;) {
      // Marked before asking, so that a change between the two is not missed.
      std::uint64_t mark = wakeMark();
      if (system.network->IsOnline() || clock.Now() >= deadline) break;
      if (!waited) setState(*run, RunState::kWaitingForNetwork);
      waited = true;
      if (!co_await pause(run, deadline, mark)) co_return Result<>();
    }
    // Names and routes often lag the network's coming.
    retryFirst = retryFirst || waited;
  }

  ReconnectBackoff backoff(policy.jitter);
  const WaitClock::TimePoint firstDeadline = clock.Now() + kFirstDialBound;
  WaitClock::Duration firstPause = kFirstDialPause;
  bool everConnected = false;
  bool afterDrop = false;     // every failure is tried again, until a try registers
  bool announceBack = false;  // the user was told of the drop
  bool redial = false;        // the last try failed to dial: this one goes on with it
  int tryNumber = 0;
  for (;;) {
    ContextPtr attempt = Context::WithCancel(run->cancel);
    auto client = std::make_shared<Client>(run->fields);
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mu);
      mark = wakes;
      run->client = client;
      if (run->reconnect) run->attempt = attempt;
      if (!afterDrop) {
        run->view = {retryFirst && !everConnected ? RunState::kWaitingForNetwork
                                                  : RunState::kDialling};
      }
    }
    if (!redial) events.Starting(id, tryNumber++);
    TryEvents tryEvents(*this, *run, announceBack);
    auto running = client->Run(attempt, &tryEvents);
    Result<> result = co_await std::move(running);
    {
      std::lock_guard lock(mu);
      run->attempt.reset();
    }
    if (run->cancel->IsDone()) co_return result;
    everConnected = everConnected || tryEvents.connected;
    redial = false;
    if (tryEvents.registered) {
      announceBack = false;
      run->everRegistered = true;
    }
    if (attempt->IsDone()) {
      // A resume ended the try: register again at once, and retry while the server may still
      // hold the old registration.
      afterDrop = afterDrop || tryEvents.registered;
      continue;
    }
    if (result) co_return result;  // success only follows a cancel
    if (!tryEvents.connected && !afterDrop && retryFirst && IsNetworkDialFailure(result.error())) {
      const WaitClock::TimePoint now = clock.Now();
      if (now >= firstDeadline) co_return result;
      const WaitClock::TimePoint next = std::min(now + firstPause, firstDeadline);
      firstPause *= 2;
      redial = true;
      events.Unreachable(id, result.error(), next);
      if (!co_await pause(run, next, std::nullopt)) co_return Result<>();
      continue;
    }
    if (!run->reconnect) co_return result;
    if (tryEvents.registered) {
      backoff.Registered();
      if (policy.stillFlagged && !policy.stillFlagged(id)) co_return result;
      afterDrop = true;
      announceBack = true;
      events.Dropped(id, result.error());
    } else if (!afterDrop) {
      co_return result;
    }
    redial = !tryEvents.connected;
    const WaitClock::TimePoint next = clock.Now() + backoff.NextPause();
    setState(*run, RunState::kReconnecting, next);
    events.Waiting(id, result.error(), next);
    if (!co_await pause(run, next, mark)) co_return Result<>();
  }
}

void RunSupervisor::networkChanged() {
  if (system.network->IsOnline()) wake();
}

void RunSupervisor::resumed() {
  std::vector<ContextPtr> toEnd;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, run] : runs) {
      if (run->attempt) toEnd.push_back(run->attempt);
    }
  }
  // After a sleep of the machine, a control connection may be dead without either end knowing.
  for (const ContextPtr& attempt : toEnd) attempt->Cancel();
  wake();
}

void RunSupervisor::wake() {
  std::vector<ContextPtr> toWake;
  {
    std::lock_guard lock(mu);
    ++wakes;
    for (const auto& [id, run] : runs) {
      if (run->wakeable) toWake.push_back(run->wakeable);
    }
  }
  for (const ContextPtr& pause : toWake) pause->Cancel();
}

}  // namespace dovetun
