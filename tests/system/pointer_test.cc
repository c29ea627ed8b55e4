#include "system/pointer.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"

namespace cvl::system {
namespace {

class PointerWatcherTest : public ::testing::Test {
 protected:
  ManualClock clock;
  host::memory::MemoryDesktop desktop;
  PointerWatcher watcher{desktop, clock};
};

TEST_F(PointerWatcherTest, NoSubscriberNoTaskNoRead) {
  clock.Advance(10s);
  EXPECT_EQ(desktop.PointerReads(), 0);
  EXPECT_EQ(clock.PendingCount(), 0u);

  auto stop = watcher.Watch(30ms, [](const PointerSample&) {});
  clock.Advance(90ms);
  EXPECT_EQ(desktop.PointerReads(), 3);
  stop();
  EXPECT_EQ(clock.PendingCount(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(desktop.PointerReads(), 3);
}

TEST_F(PointerWatcherTest, FastestSubscriberSetsThePaceForAll) {
  desktop.SetPointer({-40, 700});
  std::vector<Point> fast, slow;
  auto stopFast = watcher.Watch(30ms, [&](const PointerSample& s) { fast.push_back(s.position); });
  auto stopSlow = watcher.Watch(200ms, [&](const PointerSample& s) { slow.push_back(s.position); });
  clock.Advance(90ms);
  EXPECT_EQ(fast.size(), 3u);
  EXPECT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow.back(), (Point{-40, 700}));

  // Dropping the fast one restarts polling at the slow pace, one full interval later.
  stopFast();
  clock.Advance(199ms);
  EXPECT_EQ(slow.size(), 3u);
  clock.Advance(1ms);
  EXPECT_EQ(slow.size(), 4u);
  EXPECT_EQ(fast.size(), 3u);
  stopSlow();
}

TEST_F(PointerWatcherTest, SecondStopDoesNotRestart) {
  int n = 0;
  auto keep = watcher.Watch(30ms, [&](const PointerSample&) { ++n; });
  auto other = watcher.Watch(200ms, [](const PointerSample&) {});
  clock.Advance(10ms);
  other();  // restart: next sample at 40 ms
  clock.Advance(10ms);
  other();  // harmless: a restart here would push it to 50 ms
  clock.Advance(20ms);
  EXPECT_EQ(n, 1);
  keep();
}

TEST_F(PointerWatcherTest, StaleStopCannotEndALaterSubscription) {
  // Numbers are never reused: the stop of an ended subscription must not reach a new one.
  std::vector<std::function<void()>> stops;
  for (int i = 0; i < 3; ++i) stops.push_back(watcher.Watch(30ms, [](const PointerSample&) {}));
  for (auto& s : stops) s();
  int n = 0;
  auto live = watcher.Watch(30ms, [&](const PointerSample&) { ++n; });
  for (auto& s : stops) s();
  clock.Advance(30ms);
  EXPECT_EQ(n, 1);
  live();
}

TEST_F(PointerWatcherTest, FailedReadCallsNoListener) {
  int n = 0;
  auto stop = watcher.Watch(30ms, [&](const PointerSample&) { ++n; });
  desktop.FailPointer("GetCursorPos 失败");
  clock.Advance(60ms);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(desktop.PointerReads(), 2);
  desktop.SetPointer({1, 2});
  clock.Advance(30ms);
  EXPECT_EQ(n, 1);
  stop();
}

TEST_F(PointerWatcherTest, ListenerMayUnsubscribeItself) {
  int n = 0;
  std::function<void()> stop;
  stop = watcher.Watch(30ms, [&](const PointerSample&) {
    ++n;
    stop();
  });
  clock.Advance(300ms);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(PointerWatcherTest, NonPositiveIntervalNeverSetsThePace) {
  int n = 0;
  auto zero = watcher.Watch(0ms, [&](const PointerSample&) { ++n; });
  clock.Advance(1s);
  EXPECT_EQ(n, 0);  // nothing to pace a task: none runs
  auto paced = watcher.Watch(100ms, [](const PointerSample&) {});
  clock.Advance(100ms);
  EXPECT_EQ(n, 1);
  zero();
  paced();
}

// Where the desktop reports motion, a still pointer is looked at once a second and the
// first sample after a move still comes one interval after it.
class RestingPointerTest : public ::testing::Test {
 protected:
  RestingPointerTest() { desktop.ReportPointerMotion(true); }
  ManualClock clock;
  host::memory::MemoryDesktop desktop;
  std::unique_ptr<PointerWatcher> watcher;
  std::vector<std::pair<MonoTime, Point>> samples;
  std::function<void()> stop;
  void SetUp() override {
    desktop.SetPointer({10, 10});
    watcher = std::make_unique<PointerWatcher>(desktop, clock);
    stop = watcher->Watch(30ms, [this](const PointerSample& s) {
      samples.emplace_back(clock.Monotonic(), s.position);
    });
  }
  void TearDown() override { stop(); }
  size_t SamplesIn(Duration d) {
    size_t before = samples.size();
    clock.Advance(d);
    return samples.size() - before;
  }
};

TEST_F(RestingPointerTest, StillPointerSlowsThePollAndMotionRestoresItAtOnce) {
  // Full pace until the pointer has stayed put for a second since the first sample.
  EXPECT_EQ(SamplesIn(1020ms), 34u);
  EXPECT_FALSE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(30ms), 1u);
  EXPECT_TRUE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(10s), 10u);

  // A move while resting: the next sample comes one interval after it, not at the
  // next slow look.
  clock.Advance(400ms);
  const MonoTime moved = clock.Monotonic();
  desktop.SetPointer({500, 20});
  EXPECT_EQ(SamplesIn(29ms), 0u);
  EXPECT_FALSE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(1ms), 1u);
  EXPECT_EQ(samples.back().first, moved + 30ms);
  EXPECT_EQ(samples.back().second, (Point{500, 20}));

  // Moving on keeps the pace; resting again a second after the last move.
  for (int i = 0; i < 20; ++i) {
    desktop.SetPointer({500 + i, 20});
    EXPECT_EQ(SamplesIn(30ms), 1u);
  }
  EXPECT_EQ(SamplesIn(990ms), 33u);
  EXPECT_FALSE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(30ms), 1u);
  EXPECT_TRUE(watcher->IsResting());
}

TEST_F(RestingPointerTest, UnreportedWarpIsSeenAtTheNextSlowLook) {
  clock.Advance(2s);
  ASSERT_TRUE(watcher->IsResting());
  desktop.SetPointer({700, 300}, /*reported=*/false);
  EXPECT_TRUE(watcher->IsResting());
  clock.Advance(100ms);  // the slow look falls in here
  EXPECT_EQ(samples.back().second, (Point{700, 300}));
  EXPECT_FALSE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(300ms), 10u);
}

TEST_F(RestingPointerTest, HeldPaceKeepsFullRateAndWakesARestingPoll) {
  watcher->HoldPace(clock.Monotonic() + 3s);
  EXPECT_EQ(SamplesIn(2970ms), 99u);
  EXPECT_FALSE(watcher->IsResting());
  EXPECT_EQ(SamplesIn(30ms), 1u);  // the sample at the held time, then rest
  EXPECT_TRUE(watcher->IsResting());

  // Asked from outside a sample while resting: back to the full pace right away.
  clock.Advance(500ms);
  const MonoTime asked = clock.Monotonic();
  watcher->HoldPace(asked + 2s);
  EXPECT_EQ(SamplesIn(30ms), 1u);
  EXPECT_EQ(samples.back().first, asked + 30ms);
  EXPECT_EQ(SamplesIn(1s), 33u);
  EXPECT_FALSE(watcher->IsResting());
}

// The pace held for a window that moves under a still pointer: every sample comes, but
// the desktop is asked only after reported motion, or once a second for a warp.
TEST_F(RestingPointerTest, HeldPaceReadsTheDesktopOnlyAfterMotionOrOnceASecond) {
  watcher->HoldPace(clock.Monotonic() + 10s);
  clock.Advance(30ms);
  const int first = desktop.PointerReads();
  EXPECT_EQ(SamplesIn(3s), 100u);
  EXPECT_EQ(desktop.PointerReads() - first, 2);  // at 1.05 s and 2.07 s

  // A reported move is read at the next sample.
  desktop.SetPointer({400, 40});
  EXPECT_EQ(SamplesIn(30ms), 1u);
  EXPECT_EQ(samples.back().second, (Point{400, 40}));
  EXPECT_EQ(desktop.PointerReads() - first, 3);

  // A warp nobody reported shows at the first sample a second after that read.
  desktop.SetPointer({800, 90}, /*reported=*/false);
  clock.Advance(990ms);
  EXPECT_EQ(samples.back().second, (Point{400, 40}));
  clock.Advance(30ms);
  EXPECT_EQ(samples.back().second, (Point{800, 90}));
}

TEST_F(PointerWatcherTest, WithoutMotionReportsTheWatcherNeverRests) {
  int n = 0;
  auto stop = watcher.Watch(30ms, [&](const PointerSample&) { ++n; });
  clock.Advance(6s);
  EXPECT_EQ(n, 200);
  EXPECT_FALSE(watcher.IsResting());
  stop();
}

TEST(ReadPointer, ReportsFailureAsNothing) {
  host::memory::MemoryDesktop desktop;
  desktop.SetPointer({3, 4});
  EXPECT_EQ(ReadPointer(desktop), (Point{3, 4}));
  desktop.FailPointer("x");
  EXPECT_FALSE(ReadPointer(desktop).has_value());
}

}  // namespace
}  // namespace cvl::system
