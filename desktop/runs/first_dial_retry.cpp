#include "desktop/runs/first_dial_retry.h"

#include <algorithm>
#include <utility>

namespace dovetun {

FirstDialRetry::FirstDialRetry(std::shared_ptr<WaitClock> clock, ContextPtr ctx,
                               WaitObserver onWait)
    : clock(std::move(clock)),
      ctx(std::move(ctx)),
      onWait(std::move(onWait)),
      deadline(this->clock->Now() + kBound) {}

bool FirstDialRetry::Again(const Error& dialError) {
  const WaitClock::TimePoint now = clock->Now();
  if (ctx->IsDone() || now >= deadline) return false;
  const WaitClock::TimePoint next = std::min(now + pause, deadline);
  pause *= 2;
  if (onWait) onWait(dialError, next);
  return clock->SleepUntil(next, ctx);
}

}  // namespace dovetun
