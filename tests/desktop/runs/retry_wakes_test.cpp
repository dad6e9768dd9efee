#include "desktop/runs/retry_wakes.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/desktop/runs/desktop_fakes.h"

namespace dovetun {
namespace {

using namespace std::chrono_literals;

// A wake that comes while a try runs (the network came back as the dial failed) must not be lost
// to the sleep that follows the failure; one that came before the try has been used by it.
TEST(RetryWakesTest, AWakeDuringATryEndsTheSleepThatFollowsIt) {
  RetryWakes wakes;
  FakeClock clock;
  ContextPtr ctx = Context::Background();

  wakes.Wake();  // before the try: nothing to do with its sleep
  RetryWakes::Mark tryStarted = wakes.Now();
  wakes.Wake();  // during the try
  EXPECT_TRUE(wakes.SleepUntil(clock, clock.Now() + 1h, ctx, tryStarted));
  EXPECT_EQ(clock.NextWake(), std::nullopt) << "it did not sleep at all";

  RetryWakes::Mark afterTheWake = wakes.Now();
  auto slept = std::async(std::launch::async, [&] {
    return wakes.SleepUntil(clock, clock.Now() + 1h, ctx, afterTheWake);
  });
  ASSERT_TRUE(clock.WaitSleepers(1)) << "a try after the wake sleeps as usual";
  wakes.Wake();
  EXPECT_TRUE(slept.get());
}

}  // namespace
}  // namespace dovetun
