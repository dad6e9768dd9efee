#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "common/error.h"
#include "desktop/network/network_monitor.h"
#include "desktop/network/sleep_monitor.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// Where a run is.
enum class RunState {
  kWaitingForNetwork,  // an auto-start waits for the network, or retries its first dial
  kElsewhere,          // another live copy of the program runs the configuration
  kDialling,           // a try dials the server or registers
  kRunning,            // the server accepted the registration
  kReconnecting,       // a run flagged to reconnect waits before its next try
};

// How a run is started.
enum class StartKind {
  kManual,  // from the user: at once, even when another copy runs the configuration
  kAuto,    // auto-connect: waits for the network and for other copies as the policy says
};

struct RunView {
  RunState state = RunState::kDialling;
  WaitClock::TimePoint nextTry{};  // kReconnecting: when the next try starts
};

// What the runs tell their owner; every call comes from an event loop of the shared pool, so an
// implementation must not block for long (post file writes elsewhere).
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // A try of id starts: the first is 0, each reconnect the next number.
  virtual void Starting(const std::string& id, int tryNumber) = 0;
  // Another copy (process pid, 0 when not known) runs id: this start waits until it lets go.
  virtual void Elsewhere(const std::string& id, std::int64_t pid) = 0;
  // An auto start's first dial failed at the network level with error; it is made again at
  // nextTry.
  virtual void Unreachable(const std::string& id, const Error& error,
                           WaitClock::TimePoint nextTry) {
    (void)id, (void)error, (void)nextTry;
  }
  // A registered run flagged to reconnect ended by itself with error; tries begin.
  virtual void Dropped(const std::string& id, const Error& error) = 0;
  // A drop or a try failed with error; the next try is at nextTry, or sooner when woken.
  virtual void Waiting(const std::string& id, const Error& error, WaitClock::TimePoint nextTry) = 0;
  // Registered again after a drop.
  virtual void Back(const std::string& id) = 0;
  // The run of id ended by itself with error (never after Stop); registered tells whether the
  // server had accepted it. The run is gone from the supervisor by then.
  virtual void Failed(const std::string& id, const Error& error, bool registered) = 0;
};

// How the runs of one program behave.
struct RunPolicy {
  // An auto start while the system reports no network waits for it, up to this bound (zero: it
  // does not wait), and then retries its first dial.
  std::chrono::seconds networkWaitBound{0};
  // Every auto start retries its first dial (after 1 s, then pauses that double, up to 2 min)
  // while it fails at the network level, not only one that waited for the network.
  bool alwaysRetryFirstDial = false;
  // Asked at each drop of a run flagged to reconnect; empty: always flagged.
  std::function<bool(const std::string& id)> stillFlagged{};
  // Asked when another copy lets go of a configuration that an auto start waited for; empty:
  // always flagged.
  std::function<bool(const std::string& id)> stillAutoStart{};
  // See ReconnectBackoff; empty: random.
  std::function<double()> jitter{};
  // The folder of the claims (RunClaim) that keep two live copies from running one
  // configuration; empty: no claims.
  std::filesystem::path claims{};
};

struct RunSystem {
  std::shared_ptr<NetworkMonitor> network;  // default: always online
  std::shared_ptr<SleepMonitor> sleep;      // default: never reports a resume
  std::shared_ptr<WaitClock> clock;         // default: the steady clock
};

// The one supervisor of every run of a process: starts runs, waits for the network, retries
// first dials, reconnects with its wakes (the network back, a resume), stops, and holds each
// run's current client and state. Each run is a task on the shared event loops: no thread waits
// for a run. Thread-safe.
class RunSupervisor {
 public:
  static constexpr std::chrono::seconds kFirstDialPause{1};
  static constexpr std::chrono::minutes kFirstDialBound{2};
  // How often a start that another copy holds looks whether that copy has let go.
  static constexpr std::chrono::seconds kClaimPoll{1};

  RunSupervisor(RunSystem system, RunPolicy policy, RunEvents& events);
  // Closes.
  ~RunSupervisor();
  RunSupervisor(const RunSupervisor&) = delete;
  RunSupervisor& operator=(const RunSupervisor&) = delete;

  // Starts a run of fields as id. A run of id that waits (for the network or another copy) is
  // replaced by it; fails with "proxy already running" when id has any other run, and with
  // "stopping" once Close has begun.
  Result<> Start(const std::string& id, ClientFields fields, bool reconnect, StartKind kind);
  // Ends id's run or wait without waiting for it; returns whether there was one.
  bool Stop(const std::string& id);
  // Ends every run and waits up to timeout until each has ended; returns whether all did.
  bool StopAll(std::chrono::milliseconds timeout);
  // Ends every run, refuses later starts ("stopping"), and waits until each run has ended (a dial
  // under way at most its time-out). Ends the subscriptions to the network and sleep monitors.
  void Close();
  // Where id's run is; none when it has none.
  std::optional<RunView> View(const std::string& id);
  // The figures of the registered runs, by id.
  std::map<std::string, RunFigures> Figures();
  // The ids that have a run or a wait.
  std::vector<std::string> Ids();

 private:
  struct Run;
  class TryEvents;

  // The run's task: its claim, its network wait and its tries; returns its end.
  asio::awaitable<Result<>> tries(std::shared_ptr<Run> run);
  // Waits until deadline; given wakeableSince, a wake ends it early, at once for a wake that came
  // after that mark. False once the run has ended.
  asio::awaitable<bool> pause(const std::shared_ptr<Run>& run, WaitClock::TimePoint deadline,
                              std::optional<std::uint64_t> wakeableSince);
  std::uint64_t wakeMark();
  // Under mu: notes that run, stopped, holds its claim until its task ends.
  void markStopping(Run& run);
  void setState(Run& run, RunState state, WaitClock::TimePoint nextTry = {});
  void ended(const std::shared_ptr<Run>& run, const Result<>& result);
  void networkChanged();
  void resumed();
  void wake();

  RunSystem system;
  const RunPolicy policy;
  RunEvents& events;
  ContextPtr root = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable allEnded;
  std::map<std::string, std::shared_ptr<Run>> runs;  // under mu
  std::multiset<std::string> stopping;               // under mu: ids of runs stopped, not ended
  int going = 0;                                     // under mu: tasks not yet ended
  bool closing = false;                              // under mu
  std::uint64_t wakes = 0;                           // under mu
};

}  // namespace dovetun
