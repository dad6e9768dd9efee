#pragma once

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/network/network_monitor.h"
#include "desktop/network/sleep_monitor.h"
#include "desktop/notices/notifier.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// A clock that moves only when the test says; it sees who sleeps on it and until when.
class FakeClock final : public WaitClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu);
    return now;
  }

  void WaitUntil(TimePoint deadline, const ContextPtr& ctx, asio::any_io_executor executor,
                 std::function<void(bool)> done) override {
    auto waiter = std::make_shared<Waiter>();
    waiter->executor = executor;
    waiter->done = std::move(done);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      id = nextSleeper++;
      if (now >= deadline) {
        finish(waiter, !ctx->IsDone());
        return;
      }
      sleepers.emplace(id, deadline);
      waiters.emplace(id, waiter);
      changed.notify_all();
    }
    waiter->cancelled = ctx->OnDone([this, id] {
      std::lock_guard lock(mu);
      if (auto found = waiters.find(id); found != waiters.end()) {
        finish(found->second, false);
        waiters.erase(found);
        sleepers.erase(id);
      }
      changed.notify_all();
    });
  }

  // Waits (5 s at most, in real time) until exactly count tasks sleep, a task counting from its
  // call until its deadline has come or its context ended; returns whether they do.
  bool WaitSleepers(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5),
                            [&] { return sleepers.size() == count; });
  }

  // Waits (5 s at most, in real time) until a task sleeps until at most within from now: past a
  // longer wait that a wake is ending; returns whether one does.
  bool WaitNextWakeWithin(Duration within) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::ranges::any_of(
          sleepers, [&](const auto& sleeper) { return sleeper.second - now <= within; });
    });
  }

  // How far the earliest sleeper's deadline lies ahead, or none when no task sleeps.
  std::optional<Duration> NextWake() {
    std::lock_guard lock(mu);
    if (sleepers.empty()) return std::nullopt;
    TimePoint earliest = TimePoint::max();
    for (const auto& [id, deadline] : sleepers) earliest = std::min(earliest, deadline);
    return earliest - now;
  }

  void Advance(Duration step) {
    std::lock_guard lock(mu);
    now += step;
    for (const auto& [id, deadline] : sleepers) {
      if (deadline > now) continue;
      if (auto found = waiters.find(id); found != waiters.end()) {
        finish(found->second, true);
        waiters.erase(found);
      }
    }
    std::erase_if(sleepers, [this](const auto& sleeper) { return sleeper.second <= now; });
    changed.notify_all();
  }

  // Time passed since the clock was made.
  Duration Elapsed() { return Now() - TimePoint{}; }

 private:
  std::mutex mu;
  std::condition_variable changed;
  TimePoint now{};
  std::uint64_t nextSleeper = 0;
  std::map<std::uint64_t, TimePoint> sleepers;

  struct Waiter {
    asio::any_io_executor executor;
    std::function<void(bool)> done;
    Context::Registration cancelled;
  };
  // Posts the waiter's end once; under mu.
  static void finish(const std::shared_ptr<Waiter>& waiter, bool reached) {
    if (!waiter->done) return;
    asio::post(waiter->executor, [done = std::move(waiter->done), reached] { done(reached); });
    waiter->done = nullptr;
  }
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;  // by the ids of sleepers
};

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(bool online) : online(online) {}

  bool IsOnline() override {
    std::lock_guard lock(mu);
    return online;
  }

  void SetOnChange(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onChange = std::move(callback);
  }

  void SetOnline(bool value) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu);
      online = value;
      callback = onChange;
    }
    if (callback) callback();
  }

 private:
  std::mutex mu;
  bool online;
  std::function<void()> onChange;
};

class FakeSleepMonitor final : public SleepMonitor {
 public:
  void SetOnResume(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    onResume = std::move(callback);
  }

  void Resume() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu);
      callback = onResume;
    }
    if (callback) callback();
  }

 private:
  std::mutex mu;
  std::function<void()> onResume;
};

class RecordingNotifier final : public Notifier {
 public:
  struct Notice {
    std::string title, body;
    bool operator==(const Notice&) const = default;
  };

  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    notices.push_back({title, body});
  }

  std::vector<Notice> Notices() {
    std::lock_guard lock(mu);
    return notices;
  }

 private:
  std::mutex mu;
  std::vector<Notice> notices;
};

}  // namespace dovetun
