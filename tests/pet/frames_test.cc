/*
 * Checks how a motion is cut into frames, first with the pacer alone and then with the loop on its
 * own thread. The pacer tests pass in every frame's time by hand, so lateness is exact and no
 * thread runs. The thread tests move a manual clock one period at a time, wait for the report on
 * the real clock, and then check that the motion reported once and left no thread behind.
 */
#include "pet/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/mutex.h"

namespace cvl::pet {
namespace {

// A sixtieth of a second in nanoseconds, rounded down. The lost fraction makes n frames cover
// slightly less than n/60 s, which adds a frame to motions that would otherwise end exactly on a
// deadline.
constexpr Duration kPeriod{16'666'666};
// Not zero, so a mix-up of absolute and elapsed time would show in the results.
const MonoTime kStart = std::chrono::hours(1);

// Drives a pacer the way its thread would, each frame taken `lateness(n)` after its
// deadline; the step accepts every point unless `refuseAt` says otherwise.
struct Driven {
  // The report comes from Finish, while `points` holds only what the step accepted; a refused
  // point is not in it.
  PetMotionReport report;
  std::vector<Point> points;
};
template <class Lateness>
Driven drive(PetMotion motion, Lateness lateness, std::int64_t refuseAt = -1) {
  ManualClock clock;
  FramePacer pacer(7, std::move(motion), 60, kStart);
  Driven run;
  FrameStep step = [&](Point p) {
    // Compares with the number of points accepted so far: 3 refuses the fourth call, and -1 never
    // matches.
    if (static_cast<std::int64_t>(run.points.size()) == refuseAt) return false;
    run.points.push_back(p);
    return true;
  };
  MonoTime now = kStart;
  // The bound keeps a pacer that never ends its motion from hanging the test.
  for (int n = 0; n < 10'000; ++n) {
    now = pacer.Deadline() + lateness(n);
    if (!pacer.Frame(now, clock, step)) break;
  }
  // Finish gets the time of the last frame, so Elapsed runs from kStart to there.
  run.report = pacer.Finish(now);
  return run;
}

TEST(FramePacerTest, FallOf480PixelsTakes38Frames) {
  // 480 px at 2400 px/s² takes sqrt(2 * 480 / 2400) = 0.632 s, or 37.95 periods, so frame 38 is
  // the first at or past the ground.
  Driven run = drive(kPetPace.FallMotion(Point{300, 0}, Point{300, 480}, 1.0),
                     [](int) { return Duration::zero(); });
  EXPECT_EQ(run.report.Reason, "arrived");
  EXPECT_EQ(run.report.Frames, 38);
  EXPECT_EQ(run.report.Missed, 0);
  EXPECT_EQ(run.report.End, (Point{300, 480}));
  EXPECT_EQ(run.report.MotionID, 7);
  EXPECT_NEAR(std::chrono::duration<double>(run.report.Elapsed).count(), 0.633, 0.01);
  // Each point goes further down than the one before.
  for (size_t i = 1; i < run.points.size(); ++i) EXPECT_GT(run.points[i].y, run.points[i - 1].y);
}

TEST(FramePacerTest, LateFramesSkipWholePeriods) {
  // Frame 3 comes 2.5 periods late: two periods are skipped, not replayed.
  Driven run = drive(PetMotion{"walk", Point{0, 0}, Point{100, 0}, 60, 0},
                     [](int n) { return n == 2 ? kPeriod * 5 / 2 : Duration::zero(); });
  EXPECT_EQ(run.report.Reason, "arrived");
  EXPECT_EQ(run.report.Missed, 2);
  EXPECT_EQ(run.report.LateMax, kPeriod * 5 / 2);
  // The walk still ends on time (frame 101: 60 px/s moves a hair under 1 px a frame),
  // with two frames fewer.
  EXPECT_EQ(run.report.Frames, 99);
  EXPECT_EQ(run.report.End, (Point{100, 0}));
  // The late frame takes the point of its own time, 5.5 periods in.
  EXPECT_EQ(run.points[2], (Point{5, 0}));
  EXPECT_EQ(run.points[3], (Point{6, 0}));
}

TEST(FramePacerTest, FrameASecondLateEndsTheMotionStopped) {
  Driven run = drive(PetMotion{"walk", Point{0, 0}, Point{600, 0}, 60, 0},
                     [](int n) { return n == 5 ? std::chrono::seconds(1) : Duration::zero(); });
  // At one second the frame ends the motion without taking a step: Frames stays at the five before
  // it, and End is the last point they reached.
  EXPECT_EQ(run.report.Reason, "stopped");
  EXPECT_EQ(run.report.Frames, 5);
  EXPECT_EQ(run.report.End, run.points.back());

  Driven almost = drive(PetMotion{"walk", Point{0, 0}, Point{600, 0}, 60, 0}, [](int n) {
    return n == 5 ? std::chrono::seconds(1) - Duration(1) : Duration::zero();
  });
  EXPECT_EQ(almost.report.Reason, "arrived");
  // One nanosecond less is still tolerated. 999,999,999 ns holds 60 whole periods of 16,666,666
  // ns, and all of them count as missed.
  EXPECT_EQ(almost.report.Missed, 60);
}

TEST(FramePacerTest, RefusedStepEndsAtTheLastAcceptedPoint) {
  Driven run = drive(
      PetMotion{"walk", Point{0, 0}, Point{600, 0}, 60, 0}, [](int) { return Duration::zero(); },
      /*refuseAt=*/3);
  EXPECT_EQ(run.report.Reason, "refused");
  // The refused frame counts as a frame although its point was not taken, so there are 4 frames
  // for 3 points.
  EXPECT_EQ(run.report.Frames, 4);
  ASSERT_EQ(run.points.size(), 3u);
  EXPECT_EQ(run.report.End, run.points.back());
}

TEST(FramePacerTest, StopBeforeAnyFrameReportsTheStart) {
  ManualClock clock;
  FramePacer pacer(1, PetMotion{"walk", Point{5, 6}, Point{600, 6}, 60, 0}, 60, kStart);
  // With no frame taken there is no lateness sample and no accepted point, so P95 is zero and End
  // falls back to From.
  PetMotionReport r = pacer.Finish(kStart + std::chrono::milliseconds(3));
  EXPECT_EQ(r.Reason, "stopped");
  EXPECT_EQ(r.End, (Point{5, 6}));
  EXPECT_EQ(r.Frames, 0);
  EXPECT_EQ(r.LateP95, Duration::zero());
  EXPECT_EQ(r.Elapsed, std::chrono::milliseconds(3));
}

// The loop on its own thread, stepped by the manual clock.
class FrameThreadTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so no frame thread may outlive its members.
  void TearDown() override { EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30))); }

  FrameDone recordDone() {
    return [this](PetMotionReport r) {
      MutexLock l(mu);
      reports.push_back(std::move(r));
      finished.NotifyAll();
    };
  }
  bool awaitReports(size_t n) {
    MutexLock l(mu);
    // Bounded by the real clock, because the manual one stands still unless the test moves it.
    return finished.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                              [&]() NO_THREAD_SAFETY_ANALYSIS { return reports.size() >= n; });
  }

  ManualClock clock;
  Mutex mu;
  CondVar finished;
  std::vector<PetMotionReport> reports GUARDED_BY(mu);
  std::atomic<int> steps{0};
};

TEST_F(FrameThreadTest, ArrivesAndCompletesOnce) {
  // 40 px at 1200 px/s: frames at 1, 2 and 3 periods, the third arrives.
  auto frames = startPetFrames(
      clock, 3, PetMotion{"walk", Point{0, 0}, Point{40, 0}, 1200, 0}, 60,
      [this](Point) { return ++steps, true; }, recordDone());
  for (int i = 0; i < 3; ++i) {
    // Time moves only once the thread is waiting, so each advance meets one frame. Advancing
    // earlier could make several periods due at once and change the frame count.
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(kPeriod);
  }
  ASSERT_TRUE(awaitReports(1));
  frames->Stop();  // after the end: changes nothing
  // With no thread left, nothing can deliver a second report after the count is checked.
  EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
  MutexLock l(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Reason, "arrived");
  EXPECT_EQ(reports[0].Frames, 3);
  EXPECT_EQ(reports[0].End, (Point{40, 0}));
  EXPECT_EQ(reports[0].Elapsed, kPeriod * 3);
  EXPECT_EQ(steps.load(), 3);
}

TEST_F(FrameThreadTest, StopWhileWaitingEndsStoppedOnce) {
  auto frames = startPetFrames(
      clock, 4, PetMotion{"walk", Point{0, 0}, Point{900, 0}, 40, 0}, 60,
      [this](Point) { return ++steps, true; }, recordDone());
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(kPeriod);
  // The second wait shows that frame 1 is done and the thread is asleep again, so Stop meets a
  // waiting loop and Frames is exactly 1.
  ASSERT_TRUE(clock.AwaitPending(1));
  frames->Stop();
  frames->Stop();
  ASSERT_TRUE(awaitReports(1));
  EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
  EXPECT_TRUE(frames->IsStopped());
  MutexLock l(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Reason, "stopped");
  EXPECT_EQ(reports[0].Frames, 1);
  EXPECT_EQ(steps.load(), 1);
}

TEST_F(FrameThreadTest, RefusedMoveEndsTheLoop) {
  // The returned handle is dropped at once; the loop still runs until its report.
  startPetFrames(
      clock, 5, PetMotion{"fall", Point{0, 0}, Point{0, 480}, 0, 2400}, 60,
      [](Point) { return false; }, recordDone());
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(kPeriod);
  ASSERT_TRUE(awaitReports(1));
  MutexLock l(mu);
  EXPECT_EQ(reports[0].Reason, "refused");
  // No point was ever accepted, so the end is the start of the fall.
  EXPECT_EQ(reports[0].End, (Point{0, 0}));
}

}  // namespace
}  // namespace cvl::pet
