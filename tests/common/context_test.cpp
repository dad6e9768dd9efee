/*
 * Checks how cancellation spreads through a tree of contexts and how it reaches those who listen
 * for it. Cancel travels down from a context to its descendants, and is seen by polling IsDone, by
 * a callback from OnDone or by blocking in WaitFor.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovetun {
namespace {

TEST(ContextTest, CancelEndsDescendantsButNotParent) {
  ContextPtr root = Context::Background();
  ContextPtr child = Context::WithCancel(root);
  ContextPtr grandchild = Context::WithCancel(child);

  child->Cancel();
  child->Cancel();  // a second cancel does nothing

  EXPECT_FALSE(root->IsDone());
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(Context::WithCancel(child)->IsDone()) << "a child of an ended context starts ended";
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterReset) {
  ContextPtr context = Context::Background();
  int calls = 0;
  int resetCalls = 0;
  auto kept = context->OnDone([&] { ++calls; });
  auto dropped = context->OnDone([&] { ++resetCalls; });
  dropped.Reset();

  context->Cancel();
  context->Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(resetCalls, 0);

  auto late = context->OnDone([&] { ++calls; });
  // The count goes from 1 to 2 inside OnDone itself, with no further Cancel.
  EXPECT_EQ(calls, 2) << "registering on an ended context calls back at once";
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  ContextPtr parent = Context::Background();
  ContextPtr child = Context::WithCancel(parent);
  // Nothing has cancelled yet, so the wait runs out and returns false.
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(1)));
  std::thread canceller([parent] { parent->Cancel(); });
  // The cancel may land before or during this wait; both must return true.
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(10)));
  canceller.join();
  EXPECT_TRUE(child->IsDone());
}

TEST(ContextTest, ChildOutlivesDroppedParent) {
  ContextPtr child;
  {
    ContextPtr parent = Context::Background();
    child = Context::WithCancel(parent);
  }
  // Dropping the last outside handle to the parent must not count as a cancel.
  EXPECT_FALSE(child->IsDone());
  child->Cancel();
  EXPECT_TRUE(child->IsDone());
}

}  // namespace
}  // namespace dovetun
