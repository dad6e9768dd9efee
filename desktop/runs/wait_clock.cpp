#include "desktop/runs/wait_clock.h"

namespace dovetun {
namespace {

class SteadyClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint deadline, const ContextPtr& ctx) override {
    auto now = Now();
    if (deadline <= now) return !ctx->IsDone();
    return !ctx->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
};

}  // namespace

std::shared_ptr<WaitClock> SteadyWaitClock() { return std::make_shared<SteadyClock>(); }

}  // namespace dovetun
