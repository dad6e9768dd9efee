#include "desktop/runs/wait_clock.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace dovetun {
namespace {

class SteadyClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  void WaitUntil(TimePoint deadline, const ContextPtr& ctx, asio::any_io_executor executor,
                 std::function<void(bool)> done) override {
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    auto cancelled = std::make_shared<Context::Registration>();
    timer->async_wait([timer, cancelled, ctx, done = std::move(done)](const std::error_code&) {
      cancelled->Reset();
      done(!ctx->IsDone());
    });
    // Registered after the wait began, and posted: the timer belongs to its executor.
    *cancelled =
        ctx->OnDone([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  }
};

}  // namespace

std::shared_ptr<WaitClock> SteadyWaitClock() { return std::make_shared<SteadyClock>(); }

}  // namespace dovetun
