/*
 * Checks the two ways SleepUntil can end: true when the deadline is reached, false once the Wakeup
 * is raised. The first test uses real time. The second moves a ManualClock by hand while another
 * thread sleeps on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace cvl {
namespace {

TEST(SleepUntilTest, SystemClockWakesAtTheDeadlineOrWhenRaised) {
  SystemClock clock;
  Wakeup wakeup;
  MonoTime deadline = clock.Monotonic() + std::chrono::milliseconds(5);
  EXPECT_TRUE(clock.SleepUntil(deadline, wakeup));
  EXPECT_GE(clock.Monotonic(), deadline);
  EXPECT_TRUE(clock.SleepUntil(clock.Monotonic() - Duration(1), wakeup));  // already due

  std::thread raiser([&wakeup] { wakeup.Raise(); });
  // The raise may come before the sleep or during it; both end it with false, long before the hour
  // is up.
  EXPECT_FALSE(clock.SleepUntil(clock.Monotonic() + std::chrono::hours(1), wakeup));
  raiser.join();
  // Raised stays raised, and wins over a deadline already past.
  EXPECT_FALSE(clock.SleepUntil(clock.Monotonic() - Duration(1), wakeup));
  EXPECT_TRUE(wakeup.IsRaised());
}

TEST(SleepUntilTest, ManualClockWakesWhenAdvancedToTheDeadline) {
  ManualClock clock;
  Wakeup wakeup;
  std::atomic<int> woke{-1};
  MonoTime deadline = clock.Monotonic() + std::chrono::milliseconds(10);
  std::thread sleeper([&] { woke = clock.SleepUntil(deadline, wakeup) ? 1 : 0; });
  // Without this wait the clock could advance before the sleep is registered, and the thread would
  // find its deadline already past.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::milliseconds(10));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.PendingCount(), 0u);

  std::thread stopped(
      [&] { woke = clock.SleepUntil(deadline + std::chrono::hours(1), wakeup) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitPending(1));
  wakeup.Raise();
  stopped.join();
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.PendingCount(), 0u);  // the sleep's task is cancelled
}

}  // namespace
}  // namespace cvl
