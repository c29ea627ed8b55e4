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

TEST(ReadPointer, ReportsFailureAsNothing) {
  host::memory::MemoryDesktop desktop;
  desktop.SetPointer({3, 4});
  EXPECT_EQ(ReadPointer(desktop), (Point{3, 4}));
  desktop.FailPointer("x");
  EXPECT_FALSE(ReadPointer(desktop).has_value());
}

}  // namespace
}  // namespace cvl::system
