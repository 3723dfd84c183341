#include "common/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(FormatDuration, WritesGoNotation) {
  struct Case {
    common::Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {1s, "1s"},           {30min, "30m0s"},   {90min, "1h30m0s"},
      {1h, "1h0m0s"},    {61s, "1m1s"},        {1500ms, "1.5s"},   {-2s, "-2s"},
      {250ms, "250ms"},  {20s, "20s"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FormatDuration(c.d), c.want);
}

TEST(FakeClock, AdvancesOnSleepAndStopsOnCancel) {
  common::FakeClock clock;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  auto start = clock.Now();
  EXPECT_TRUE(clock.Sleep(ctx, 10s));
  EXPECT_EQ(clock.Now() - start, 10s);
  ctx.Cancel();
  EXPECT_FALSE(clock.Sleep(ctx, 10s));
  EXPECT_EQ(clock.Now() - start, 10s);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
}
