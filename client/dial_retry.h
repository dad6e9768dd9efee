#pragma once

#include "common/error.h"

namespace dovetun {

// Lets the caller of Client::Start dial the control connection again when the first dial fails
// at the network level. Start calls it from the caller's thread, never from an event loop.
class DialRetry {
 public:
  virtual ~DialRetry() = default;
  // Called after a dial of the control connection failed at the network level; waits for the
  // pause before the next attempt and returns true to dial again, false to give up (Start then
  // returns dialError).
  virtual bool Again(const Error& dialError) = 0;
  // Called once the control connection is open: no further dial will be made.
  virtual void Connected() = 0;
  // Called once the server has accepted the registration, on the connection's event loop: it
  // must not block.
  virtual void Registered() {}
};

// Tells whether a dial failed at the network level (the name not resolved, the network or host
// unreachable, the connection refused or timed out), so that a later attempt may succeed. A
// malformed address is not such a failure.
bool IsNetworkDialFailure(const Error& dialError);

}  // namespace dovetun
