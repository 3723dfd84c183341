#include "common/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto root = common::Context::WithCancel(common::Context::Background());
  auto child = common::Context::WithCancel(root);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(child.Err(), nullptr);
  std::thread t([&] { root.Cancel(); });
  EXPECT_TRUE(child.WaitFor(1h));
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(common::IsCanceled(child.Err()));
}

TEST(Context, OnDoneRunsOnceAndCanBeUnregistered) {
  auto ctx = common::Context::WithCancel(common::Context::Background());
  int ran = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++ran; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  ctx.OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(Error, WrapKeepsCauseReachable) {
  auto inner = common::Canceled();
  auto outer = common::Wrap("outer: " + inner->Text(), inner);
  EXPECT_EQ(outer->Text(), "outer: the run was interrupted");
  EXPECT_TRUE(common::IsCanceled(outer));
  EXPECT_FALSE(common::IsCanceled(common::NewError("x")));
}
