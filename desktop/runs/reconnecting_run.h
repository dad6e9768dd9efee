#pragma once

#include <functional>
#include <memory>

#include "client/client.h"
#include "client/dial_retry.h"
#include "common/context.h"
#include "common/error.h"
#include "desktop/runs/retry_wakes.h"
#include "desktop/runs/wait_clock.h"

namespace dovetun {

// What a run flagged to reconnect tells its owner. Called on the run's thread, except Back.
class ReconnectObserver {
 public:
  virtual ~ReconnectObserver() = default;
  // Each try's client, before it starts.
  virtual void Starting(const std::shared_ptr<Client>& client) = 0;
  // A registered run ended by itself with error, and tries begin; once per drop.
  virtual void Dropped(const Error& error) = 0;
  // The drop or a try failed with error; the next try is at nextTry, or sooner when woken.
  virtual void Waiting(const Error& error, WaitClock::TimePoint nextTry) = 0;
  // Registered again after a drop. Called on the connection's event loop: must not block.
  virtual void Back() = 0;
};

struct ReconnectSettings {
  std::shared_ptr<WaitClock> clock{};
  RetryWakes* wakes = nullptr;
  std::function<double()> jitter{};      // see ReconnectBackoff; empty: random
  std::function<bool()> stillFlagged{};  // asked at each drop; empty: always
};

// Runs clients of fields one after another until ctx ends or one fails for good. The first try
// dials as firstRetry says (none: once), and its failure before the server accepted the
// registration is final. Once a run has registered, its end by itself starts tries after the
// pauses of ReconnectBackoff, sooner when settings.wakes is woken; every failure of those tries
// (a failed dial, a rejection while the server still holds the old registration) is tried again,
// until one registers. A resume from sleep ends a registered run without a drop and registers
// again at once. Returns the error of the failure that ended it, or success once ctx ended.
Result<> RunReconnecting(const ClientFields& fields, const ContextPtr& ctx, DialRetry* firstRetry,
                         const ReconnectSettings& settings, ReconnectObserver& observer);

}  // namespace dovetun
