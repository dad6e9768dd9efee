#include "desktop/runs/reconnecting_run.h"

#include <atomic>

#include "desktop/runs/reconnect_backoff.h"

namespace dovetun {
namespace {

// One try's dial policy: before any drop as firstRetry says, after one as the backoff says.
class TryDial final : public DialRetry {
 public:
  TryDial(DialRetry* first, bool afterDrop, const std::function<bool(const Error&)>& pause,
          ReconnectObserver& observer, bool announceBack)
      : first(first),
        afterDrop(afterDrop),
        pause(pause),
        observer(observer),
        announceBack(announceBack) {}

  bool Again(const Error& dialError) override {
    if (afterDrop) return pause(dialError);
    return first != nullptr && first->Again(dialError);
  }
  void Connected() override {
    if (!afterDrop && first != nullptr) first->Connected();
  }
  void Registered() override {
    registered = true;
    if (announceBack) observer.Back();
  }
  bool HasRegistered() const { return registered.load(); }

 private:
  DialRetry* first;
  bool afterDrop;
  const std::function<bool(const Error&)>& pause;
  ReconnectObserver& observer;
  bool announceBack;
  std::atomic<bool> registered{false};
};

}  // namespace

Result<> RunReconnecting(const ClientFields& fields, const ContextPtr& ctx, DialRetry* firstRetry,
                         const ReconnectSettings& settings, ReconnectObserver& observer) {
  WaitClock& clock = *settings.clock;
  ReconnectBackoff backoff(settings.jitter);
  RetryWakes::Mark tryStarted = settings.wakes->Now();
  // Waits before the next try, less when there was a wake since that try began; false once ctx
  // has ended.
  const std::function<bool(const Error&)> pause = [&](const Error& error) {
    const WaitClock::TimePoint next = clock.Now() + backoff.NextPause();
    observer.Waiting(error, next);
    bool goOn = settings.wakes->SleepUntil(clock, next, ctx, tryStarted);
    tryStarted = settings.wakes->Now();
    return goOn;
  };
  bool afterDrop = false;     // every failure is tried again, until a try registers
  bool announceBack = false;  // the user was told of the drop
  while (true) {
    ContextPtr attempt = Context::WithCancel(ctx);
    tryStarted = settings.wakes->Now();
    settings.wakes->Watch(attempt);
    auto client = std::make_shared<Client>(fields);
    observer.Starting(client);
    TryDial dial(firstRetry, afterDrop, pause, observer, announceBack);
    Result<> result = client->Start(attempt, &dial);
    settings.wakes->Unwatch(attempt);
    if (ctx->IsDone()) return result;
    if (dial.HasRegistered()) announceBack = false;
    if (attempt->IsDone()) {
      // A resume ended the try: register again at once, and retry while the server may still
      // hold the old registration.
      afterDrop = afterDrop || dial.HasRegistered();
      continue;
    }
    if (result) return result;  // success only follows a cancel
    if (dial.HasRegistered()) {
      backoff.Registered();
      if (settings.stillFlagged && !settings.stillFlagged()) return result;
      afterDrop = true;
      announceBack = true;
      observer.Dropped(result.error());
    } else if (!afterDrop) {
      return result;
    }
    if (!pause(result.error())) return {};
  }
}

}  // namespace dovetun
