// Timers started and stopped from several threads while the system clock's own thread
// fires them: no race, and once Stop has returned and the clock has run everything due
// before a marker, nothing fires any more.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace cvl {
namespace {

// Waits (on a condition, not a sleep) until the clock has run every task due now.
void RunDue(SystemClock& clock) {
  Mutex mu;
  CondVar cv;
  bool done = false;
  clock.Schedule(Duration(0), [&] {
    MutexLock l(mu);
    done = true;
    cv.NotifyAll();
  });
  MutexLock l(mu);
  cv.Wait(mu, [&] { return done; });
}

TEST(TimerConcurrency, StartStopFromManyThreadsWhileTheClockFires) {
  SystemClock clock;
  Timer timer(clock);
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        timer.Start(Duration(0), [&] { ++fired; });
        if ((i + t) % 3 == 0) timer.Stop();
        (void)timer.IsPending();
      }
    });
  }
  for (auto& th : threads) th.join();
  timer.Stop();
  RunDue(clock);
  int settled = fired.load();
  EXPECT_LE(settled, 1200);
  EXPECT_FALSE(timer.IsPending());
  RunDue(clock);
  EXPECT_EQ(fired.load(), settled);
}

TEST(TimerConcurrency, TimerDestroyedWhileItsTaskIsDue) {
  SystemClock clock;
  std::atomic<int> fired{0};
  for (int i = 0; i < 300; ++i) {
    auto t = std::make_unique<Timer>(clock);
    t->Start(Duration(0), [&] { ++fired; });
    t.reset();  // the queued task must find its timer gone and do nothing harmful
  }
  RunDue(clock);
  EXPECT_LE(fired.load(), 300);
}

}  // namespace
}  // namespace cvl
