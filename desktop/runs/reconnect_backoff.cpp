#include "desktop/runs/reconnect_backoff.h"

#include <algorithm>
#include <random>
#include <utility>

namespace dovetun {
namespace {

double randomJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

ReconnectBackoff::ReconnectBackoff(std::function<double()> jitter)
    : jitter(jitter ? std::move(jitter) : randomJitter) {}

WaitClock::Duration ReconnectBackoff::NextPause() {
  const double share = std::clamp(jitter(), 0.0, 1.0);
  const auto pause = std::max<WaitClock::Duration>(
      std::chrono::duration_cast<WaitClock::Duration>(base * (1.0 - share / 4)), kFloor);
  base = std::min<WaitClock::Duration>(base * 2, kCap);
  return pause;
}

void ReconnectBackoff::Registered() { base = kFirstPause; }

}  // namespace dovetun
