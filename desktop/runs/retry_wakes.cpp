#include "desktop/runs/retry_wakes.h"

#include <algorithm>

namespace dovetun {
namespace {

void remove(std::vector<ContextPtr>& contexts, const ContextPtr& context) {
  if (auto found = std::ranges::find(contexts, context); found != contexts.end()) {
    contexts.erase(found);
  }
}

}  // namespace

RetryWakes::Mark RetryWakes::Now() {
  std::lock_guard lock(mu);
  return wakes;
}

bool RetryWakes::SleepUntil(WaitClock& clock, WaitClock::TimePoint deadline, const ContextPtr& ctx,
                            Mark since) {
  ContextPtr wake = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    if (wakes != since) return !ctx->IsDone();
    sleeps.push_back(wake);
  }
  clock.SleepUntil(deadline, wake);
  {
    std::lock_guard lock(mu);
    remove(sleeps, wake);
  }
  return !ctx->IsDone();
}

void RetryWakes::Wake() {
  std::vector<ContextPtr> toWake;
  {
    std::lock_guard lock(mu);
    ++wakes;
    toWake = sleeps;
  }
  for (const ContextPtr& wake : toWake) wake->Cancel();
}

void RetryWakes::Resumed() {
  std::vector<ContextPtr> toEnd;
  {
    std::lock_guard lock(mu);
    toEnd = attempts;
  }
  for (const ContextPtr& attempt : toEnd) attempt->Cancel();
  Wake();
}

void RetryWakes::Watch(const ContextPtr& attempt) {
  std::lock_guard lock(mu);
  attempts.push_back(attempt);
}

void RetryWakes::Unwatch(const ContextPtr& attempt) {
  std::lock_guard lock(mu);
  remove(attempts, attempt);
}

}  // namespace dovetun
