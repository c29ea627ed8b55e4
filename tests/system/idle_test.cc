#include "system/idle.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"

namespace cvl::system {
namespace {

class IdleClockTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  host::memory::MemoryDesktop desktop;
  int aways = 0;
  IdleClock idle{desktop, clock, log, [this] { ++aways; }};
};

TEST_F(IdleClockTest, CallsOnAwayOncePerAbsence) {
  idle.Start();
  desktop.SetIdle(599s);
  clock.Advance(30s);
  EXPECT_EQ(aways, 0);
  EXPECT_FALSE(idle.isAway());

  desktop.SetIdle(600s);
  clock.Advance(30s);
  EXPECT_EQ(aways, 1);
  EXPECT_TRUE(idle.isAway());

  desktop.SetIdle(630s);
  clock.Advance(30s);
  desktop.SetIdle(660s);
  clock.Advance(30s);
  EXPECT_EQ(aways, 1);

  desktop.SetIdle(2s);  // the user came back
  clock.Advance(30s);
  EXPECT_FALSE(idle.isAway());
  desktop.SetIdle(600s);
  clock.Advance(30s);
  EXPECT_EQ(aways, 2);
}

TEST_F(IdleClockTest, SamplesEveryThirtySecondsFromStart) {
  desktop.SetIdle(700s);
  clock.Advance(60s);  // not started: nothing samples
  EXPECT_EQ(aways, 0);
  idle.Start();
  clock.Advance(29s);
  EXPECT_EQ(aways, 0);
  clock.Advance(1s);
  EXPECT_EQ(aways, 1);
}

TEST_F(IdleClockTest, FailedReadKeepsAwayStateAndLogs) {
  idle.Start();
  desktop.SetIdle(600s);
  clock.Advance(30s);
  ASSERT_EQ(aways, 1);

  desktop.FailIdle("GetLastInputInfo 失败");
  clock.Advance(30s);
  EXPECT_TRUE(idle.isAway());
  auto lines = sink->Find("读最后输入时间失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("error="), std::string::npos);
  EXPECT_FALSE(idle.IdleFor().ok());
  // A read that keeps failing (XWayland has no screen-saver extension) is one line,
  // not one every 30 s.
  clock.Advance(60s);
  EXPECT_EQ(sink->Find("读最后输入时间失败").size(), 1u);

  desktop.SetIdle(640s);  // still away: no second call
  clock.Advance(30s);
  EXPECT_EQ(aways, 1);
  // After a good read the same failure is news again.
  desktop.FailIdle("GetLastInputInfo 失败");
  clock.Advance(30s);
  EXPECT_EQ(sink->Find("读最后输入时间失败").size(), 2u);
}

TEST_F(IdleClockTest, DestroyedClockStopsSampling) {
  auto other = std::make_unique<IdleClock>(desktop, clock, log, [this] { ++aways; });
  other->Start();
  other.reset();
  desktop.SetIdle(900s);
  clock.Advance(60s);
  EXPECT_EQ(aways, 0);
}

TEST(TickSpan, SurvivesCounterWrap) {
  EXPECT_EQ(TickSpan(5000, 1000), std::chrono::milliseconds(4000));
  // Last input 1 s before the 32-bit counter wrapped, read 2 s after it.
  EXPECT_EQ(TickSpan(2000, 0xFFFFFFFFu - 999), std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace cvl::system
