#include "desktop/runs/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace dovetun {
namespace {

using namespace std::chrono_literals;

std::vector<WaitClock::Duration> pauses(ReconnectBackoff& backoff, int count) {
  std::vector<WaitClock::Duration> taken;
  for (int index = 0; index < count; ++index) taken.push_back(backoff.NextPause());
  return taken;
}

// The jitter takes up to a quarter off each doubled pause; the doubling stops at a minute.
TEST(ReconnectBackoffTest, DoublesWithJitterUpToTheCap) {
  struct Case {
    double jitter;
    std::vector<WaitClock::Duration> expected;
  };
  const Case cases[] = {
      {0.0, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {0.5, {875ms, 1750ms, 3500ms, 7s, 14s, 28s, 52500ms, 52500ms}},
      {1.0, {750ms, 1500ms, 3s, 6s, 12s, 24s, 45s, 45s}},
  };
  for (const Case& each : cases) {
    ReconnectBackoff backoff([&] { return each.jitter; });
    EXPECT_EQ(pauses(backoff, 8), each.expected) << each.jitter;
  }
}

TEST(ReconnectBackoffTest, RandomJitterStaysInBounds) {
  ReconnectBackoff backoff;
  for (WaitClock::Duration base : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    WaitClock::Duration pause = backoff.NextPause();
    EXPECT_GE(pause, base * 3 / 4);
    EXPECT_LE(pause, base);
  }
}

// A try that registers starts the pauses over, however soon it drops: a server that ends every
// registration after half a minute keeps the pause at about a second.
TEST(ReconnectBackoffTest, StartsOverAfterEveryRegisteredTry) {
  ReconnectBackoff backoff([] { return 0.0; });
  EXPECT_EQ(pauses(backoff, 3), (std::vector<WaitClock::Duration>{1s, 2s, 4s}));
  for (int drop = 0; drop < 8; ++drop) {
    backoff.Registered();
    EXPECT_EQ(backoff.NextPause(), 1s) << drop;
  }
  backoff.Registered();
  EXPECT_EQ(pauses(backoff, 3), (std::vector<WaitClock::Duration>{1s, 2s, 4s}));
}

// A server that drops every registration at once cannot make the client spin: the pause after a
// registered try is never below the floor.
TEST(ReconnectBackoffTest, PauseAfterARegisteredTryKeepsTheFloor) {
  for (double jitter : {0.0, 0.5, 1.0}) {
    ReconnectBackoff backoff([&] { return jitter; });
    for (int drop = 0; drop < 5; ++drop) {
      backoff.Registered();
      EXPECT_GE(backoff.NextPause(), ReconnectBackoff::kFloor) << jitter;
    }
  }
}

}  // namespace
}  // namespace dovetun
