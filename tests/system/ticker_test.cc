/*
 * Checks what stopping a periodic task does while that task is running. Called from another
 * thread, Stop blocks until the run has ended; called from inside the task, it returns at once.
 * The first case needs real threads and SystemClock, the second steps a ManualClock.
 */
#include "system/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/signal.h"

namespace cvl::system {
namespace {

using cvl::testing::kForever;
using cvl::testing::kWouldHaveReturned;
using cvl::testing::Signal;
using namespace std::chrono_literals;

TEST(Ticker, StopWaitsForARunInProgressAndNoneStartsAfterIt) {
  SystemClock clock;
  Signal entered, release, stopped;
  std::atomic<int> runs{0};
  std::atomic<bool> stoppedWhileRunning{false};
  Ticker ticker(clock, 1ms, [&] {
    // Later ticks only count; the first run alone takes part in the exchange of signals.
    if (++runs > 1) return;
    entered.Raise();
    release.WaitFor(kForever);
    // Read as the run's last act: true here would mean Stop had returned before the task finished.
    stoppedWhileRunning = stopped.Raised();
  });
  ticker.Start();
  ASSERT_TRUE(entered.WaitFor(kForever));
  std::thread stopper([&] {
    ticker.Stop();
    stopped.Raise();
  });
  EXPECT_FALSE(stopped.WaitFor(kWouldHaveReturned)) << "Stop returned while the task ran";
  release.Raise();
  stopper.join();
  EXPECT_FALSE(stoppedWhileRunning.load());
  int settled = runs.load();
  // A marker due after the next beat: once it has run, so would have any further tick.
  Signal marker;
  clock.Schedule(5ms, [&] { marker.Raise(); });
  ASSERT_TRUE(marker.WaitFor(kForever));
  EXPECT_EQ(runs.load(), settled);
}

TEST(Ticker, ATaskMayStopItsOwnTicker) {
  ManualClock clock;
  int runs = 0;
  std::unique_ptr<Ticker> ticker;
  ticker = std::make_unique<Ticker>(clock, 10ms, [&] {
    if (++runs == 2) ticker->Stop();  // from inside: returns instead of waiting for itself
  });
  ticker->Start();
  clock.Advance(100ms);
  // 100 ms has room for ten beats of 10 ms, but the second run, at 20 ms, ended them.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.PendingCount(), 0u);
}

}  // namespace
}  // namespace cvl::system
