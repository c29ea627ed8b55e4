// Timers on the system clock, whose workers run actions while other threads start,
// stop and destroy the timers: Stop fences a running action, runs of one timer never
// overlap, and an action that blocks holds up no other timer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "support/signal.h"

namespace cvl {
namespace {

using cvl::testing::kForever;
using cvl::testing::kWouldHaveReturned;
using cvl::testing::Signal;

// Waits (on a condition, not a sleep) until the clock has run every task due now.
void RunDue(SystemClock& clock) {
  Signal done;
  clock.Schedule(Duration(0), [&] { done.Raise(); });
  ASSERT_TRUE(done.WaitFor(kForever));
}

TEST(TimerConcurrency, StopWaitsForTheRunningActionAndNothingRunsAfterIt) {
  SystemClock clock;
  Timer timer(clock);
  Signal entered, release, stopped;
  std::atomic<bool> stoppedWhileRunning{false};
  std::atomic<int> runs{0};
  timer.Start(Duration(0), [&] {
    ++runs;
    entered.Raise();
    release.WaitFor(kForever);
    stoppedWhileRunning = stopped.Raised();
  });
  ASSERT_TRUE(entered.WaitFor(kForever));
  std::thread stopper([&] {
    timer.Stop();
    stopped.Raise();
  });
  EXPECT_FALSE(stopped.WaitFor(kWouldHaveReturned)) << "Stop returned while the action ran";
  release.Raise();
  stopper.join();
  EXPECT_FALSE(stoppedWhileRunning.load());
  RunDue(clock);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(timer.IsPending());
}

TEST(TimerConcurrency, DestroyedTimersRunNothingOnceTheirDestructorReturned) {
  SystemClock clock;
  std::atomic<bool> owned{false};
  std::atomic<int> late{0}, fired{0};
  for (int i = 0; i < 300; ++i) {
    auto t = std::make_unique<Timer>(clock);
    auto started = std::make_shared<std::atomic<bool>>(false);
    owned = true;
    t->Start(Duration(0), [&, started] {
      *started = true;
      ++fired;
      // Widen the window in which a destructor could overtake the action.
      for (int k = 0; k < 1000 && owned; ++k) std::this_thread::yield();
      if (!owned) ++late;
    });
    // Every other timer is destroyed while its action runs, the rest while it is due.
    if (i % 2 == 0) {
      while (!*started && t->IsPending()) std::this_thread::yield();
    }
    t.reset();
    owned = false;
  }
  RunDue(clock);
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(fired.load(), 0);
}

TEST(TimerConcurrency, RunsOfOneTimerNeverOverlapWhileManyThreadsRestartIt) {
  SystemClock clock;
  Timer timer(clock);
  std::atomic<int> inside{0}, most{0}, fired{0};
  auto action = [&] {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    for (int k = 0; k < 50; ++k) std::this_thread::yield();
    ++fired;
    --inside;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        timer.Start(Duration(0), action);
        if ((i + t) % 3 == 0) timer.Stop();
        // Now and then let a run begin, so that restarts meet running actions.
        if (i % 10 == 0) {
          int before = fired.load();
          while (fired.load() == before && timer.IsPending()) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  timer.Stop();
  int settled = fired.load();
  EXPECT_EQ(inside.load(), 0);
  EXPECT_FALSE(timer.IsPending());
  RunDue(clock);
  EXPECT_EQ(fired.load(), settled);
  EXPECT_GT(settled, 0);
  EXPECT_EQ(most.load(), 1);
}

TEST(TimerConcurrency, AnActionThatBlocksHoldsUpNoOtherTimer) {
  SystemClock clock;
  // The signals outlive the timers, whose ends wait for the blocked action to return.
  Signal entered, release, otherRan;
  Timer blocked(clock), other(clock);
  blocked.Start(Duration(0), [&] {
    entered.Raise();
    release.WaitFor(2 * kForever);  // outlasts the wait for the other timer below
  });
  ASSERT_TRUE(entered.WaitFor(kForever));
  other.Start(std::chrono::milliseconds(1), [&] { otherRan.Raise(); });
  EXPECT_TRUE(otherRan.WaitFor(kForever));
  release.Raise();
}

TEST(GrowingThreadPool, GrowsWhileEveryThreadIsBusyUpToItsLimit) {
  // The signals outlive the pool: its threads may still be leaving a wait on them
  // when the test ends.
  Signal release, first, second, third;
  GrowingThreadPool pool(2);
  pool.Post([&] {
    first.Raise();
    release.WaitFor(kForever);
  });
  pool.Post([&] {
    second.Raise();
    release.WaitFor(kForever);
  });
  ASSERT_TRUE(first.WaitFor(kForever));
  ASSERT_TRUE(second.WaitFor(kForever));
  pool.Post([&] { third.Raise(); });
  // Both threads are held: the third task waits for one of them.
  EXPECT_FALSE(third.WaitFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(pool.ThreadCount(), 2u);
  release.Raise();
  EXPECT_TRUE(third.WaitFor(kForever));
}

}  // namespace
}  // namespace cvl
