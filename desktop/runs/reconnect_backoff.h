#pragma once

#include <chrono>
#include <functional>

#include "desktop/runs/wait_clock.h"

namespace dovetun {

// The pauses between the tries of a run flagged to reconnect: about kFirstPause first, then
// doubling up to kCap, each shortened by up to a quarter at random so that the clients of one
// restarted server do not all come back at the same moment. The pauses grow over consecutive
// failed tries only: a try that registers starts them over, and a pause is never below kFloor, so a
// server that drops every registration at once cannot make the client spin.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kCap{60};
  static constexpr std::chrono::milliseconds kFloor{kFirstPause * 3 / 4};

  // jitter returns a number in [0, 1); an empty one draws it at random.
  explicit ReconnectBackoff(std::function<double()> jitter = {});

  // The pause before the next try; each call doubles the next one, up to kCap.
  WaitClock::Duration NextPause();
  // A try registered: the next pause is the first one again.
  void Registered();

 private:
  std::function<double()> jitter;
  WaitClock::Duration base = kFirstPause;
};

}  // namespace dovetun
