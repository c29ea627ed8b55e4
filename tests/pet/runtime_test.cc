/*
 * Checks the pet's behaviour from outside: inputs and clock steps go in, and the tests read the
 * poses drawn, the motions started, the window's placements and the log records. A walk or fall
 * begins when an input or timer asks for it, and what follows depends on the reason its report
 * gives and on what happened meanwhile. The pending timers are counted to show that the rhythm is
 * armed once when it should run and not at all when frozen, held or off. The last tests cover a
 * full or closed inbox and a missing lock source.
 */
#include "pet/runtime.h"

#include <gtest/gtest.h>

#include "host/unavailable.h"
#include "pet/runtime_fixture.h"

namespace cvl::pet::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// " key=value" as a record writes it.
std::string kv(std::string_view key, std::string_view value) {
  std::string out = " " + std::string(key) + "=";
  // The log's own writer adds the value, so the expected text has the form a record has, whatever
  // characters the value contains.
  AppendLogValue(out, value);
  return out;
}

class PetRuntimeTest : public PetRuntimeFixture {};

TEST_F(PetRuntimeTest, ComesOutSitsThenWalksOnTheRhythm) {
  Make();
  // Drawn in this order: rest, walk length, side. 6 s at 40 px/s is 240 px, so the walk goes from
  // 900 to 1140.
  Draw({0.0, 0.0, 0.7});  // rest 60 s; a 6 s walk to the right
  TurnOn();
  EXPECT_EQ(body.Poses(), (std::vector<BallPose>{{"sit", "", 0}}));
  EXPECT_TRUE(Motions().empty());

  Step(seconds(59));
  EXPECT_TRUE(Motions().empty());
  Step(seconds(1));
  Started walk = LastMotion();
  EXPECT_EQ(walk.motion, (PetMotion{"walk", Point{900, 984}, Point{1140, 984}, 40, 0}));
  EXPECT_EQ(body.Poses().back(), (BallPose{"walk", "right", 532}));

  // Finish puts the window exactly on the target, which is why both deviations in the record are
  // 0.
  Finish(walk, "arrived");
  EXPECT_EQ(body.LastPose(), "sit");
  ASSERT_EQ(Logged("猫走了一段").size(), 1u);
  std::string line = Logged("猫走了一段")[0];
  for (const char* part :
       {" from_x=900 ", " to_x=1140 ", " end_x=1140 ", " facing=right ", " reason=arrived ",
        " frame_rate=60 ", " mover=MoveNow ", " frames=10 ", " deviation_x=0 ", " deviation_y=0"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // The next rest starts from the end of the walk.
  EXPECT_EQ(clock.PendingCount(), 1u);
}

TEST_F(PetRuntimeTest, AfterTenMinutesAwakeSleepsAndWakesWhenPointedAt) {
  // Set before Make. With the usual 60 s rest the cat would be walking long before it falls
  // asleep.
  pace.RestMin = pace.RestMax = seconds(700);  // no walk before the ten minutes
  Make();
  TurnOn();
  Step(seconds(599));
  EXPECT_EQ(body.LastPose(), "sit");
  Step(seconds(1));
  EXPECT_EQ(body.LastPose(), "sleep");
  EXPECT_TRUE(LoggedWith("猫睡了", kv("reason", "醒着满 10 分钟")));
  EXPECT_TRUE(Motions().empty());  // already at home: asleep in place

  Send(PetPointerInput{true, false});  // near but not over: sleeps on
  EXPECT_EQ(body.LastPose(), "sleep");
  // Only being pointed at wakes the cat; the input before had it near but not over.
  Send(PetPointerInput{true, true});
  EXPECT_EQ(body.LastPose(), "wake");
  EXPECT_TRUE(LoggedWith("猫醒了", kv("reason", "被指到")));
  Step(milliseconds(450));
  // The waking pose lasts 450 ms. The pointer is still near, so the cat looks up instead of
  // sitting.
  EXPECT_EQ(body.LastPose(), "look");
}

TEST_F(PetRuntimeTest, AbsentUserSendsTheCatHomeToSleep) {
  struct Case {
    const char* reason;
    bool away, locked;
    bool walks;
  };
  for (Case c : {Case{"离开电脑", true, false, true}, Case{"锁屏", false, true, false}}) {
    SCOPED_TRACE(c.reason);
    // Stops the runtime of the case before; on the first pass there is none. The log is cleared as
    // well, so a record from the first case cannot satisfy the second.
    TearDown();
    sink->Clear();
    body.SetBall(Rect{900, 984, 56, 56});
    // Ratio 0.0 on the ground is the left end of the range, x = 8.
    body.Store(settings::BallPosition{"s1", "", 0, 0.0, true});  // home at the left end
    away = false;
    locked = false;
    Make();
    TurnOn();
    away = c.away;
    locked = c.locked;
    // Absence is acted on when the 60 s rest runs out: an away user gets a walk home, while behind
    // a lock screen the cat is put there at once.
    Step(seconds(60));
    if (c.walks) {
      EXPECT_TRUE(LoggedWith("猫回窝去睡", kv("reason", c.reason)));
      Started home = LastMotion();
      EXPECT_EQ(home.motion.To, (Point{8, 984}));
      EXPECT_EQ(body.Poses().back(), (BallPose{"walk", "left", 532}));
      Finish(home, "arrived");
    } else {
      EXPECT_TRUE(Logged("猫回窝去睡").empty());
      EXPECT_EQ(body.BallRect(), (Rect{8, 984, 56, 56}));
    }
    EXPECT_EQ(body.LastPose(), "sleep");
    EXPECT_TRUE(LoggedWith("猫睡了", kv("reason", c.reason)));

    // Still absent when the sleep ends: another full cycle.
    Step(seconds(1200));
    EXPECT_EQ(body.LastPose(), "sleep");
    EXPECT_TRUE(
        LoggedWith("猫睡了", kv("reason", std::string("到点时") + c.reason + "，再睡一个周期")));
    away = false;
    locked = false;
    // The second cycle ends with the user back, so this time the cat wakes. No pointer is near, so
    // after 450 ms it sits.
    Step(seconds(1200));
    EXPECT_EQ(body.LastPose(), "wake");
    EXPECT_TRUE(LoggedWith("猫醒了", kv("reason", "到点")));
    Step(milliseconds(450));
    EXPECT_EQ(body.LastPose(), "sit");
  }
}

TEST_F(PetRuntimeTest, PointerNearStopsAWalkThatResumesAfterTheLinger) {
  Make();
  Draw({0.0, 0.0, 0.7});
  TurnOn();
  Step(seconds(60));
  Started walk = LastMotion();
  Send(PetPointerInput{true, false});
  EXPECT_EQ(body.LastPose(), "look");
  EXPECT_TRUE(walk.frames->IsStopped());
  // The report of the stopped walk arrives after the pose has changed; it must neither redraw nor
  // move the cat from where it stopped.
  Finish(walk, "stopped", Point{1000, 984});
  EXPECT_EQ(body.LastPose(), "look");
  EXPECT_EQ(body.BallRect().x, 1000);

  Send(PetPointerInput{false, false});
  // The linger is 1500 ms: one millisecond short of it nothing moves yet.
  Step(milliseconds(1499));
  EXPECT_EQ(Motions().size(), 1u);
  Step(milliseconds(1));
  Started resumed = LastMotion();
  EXPECT_EQ(resumed.motion.From, (Point{1000, 984}));
  // The resumed walk keeps its old target and covers only the remaining 140 px; no new draw is
  // made for it.
  EXPECT_EQ(resumed.motion.To, (Point{1140, 984}));
  EXPECT_EQ(body.Poses().back(), (BallPose{"walk", "right", 532}));
}

TEST_F(PetRuntimeTest, PointerNearOnTheWayHomeIsNotResumed) {
  body.Store(settings::BallPosition{"s1", "", 0, 0.0, true});
  Make();
  TurnOn();
  away = true;
  Step(seconds(60));
  Started home = LastMotion();
  // The user is back before the pointer arrives, so there is no longer a reason to go home.
  away = false;
  Send(PetPointerInput{true, false});
  Finish(home, "stopped", Point{500, 984});
  Send(PetPointerInput{false, false});
  Step(milliseconds(1500));
  // An ordinary walk would go on after the linger. The way home is given up, and the cat sits
  // where it stopped.
  EXPECT_EQ(Motions().size(), 1u);
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, HeldAndDroppedFallsLandsAndSits) {
  Make();
  TurnOn();
  MonoTime grabbed = clock.Monotonic();
  Send(PetMoveLoopInput{true, grabbed});
  EXPECT_EQ(body.LastPose(), "held");
  EXPECT_EQ(clock.PendingCount(), 0u);  // no rhythm while held
  Send(PetPointerInput{true, true});    // ignored while held
  EXPECT_EQ(body.LastPose(), "held");

  // Nothing is pending on the clock while held, so this only adds to the holding time.
  clock.Advance(seconds(2));
  body.DropAt(Point{900, 500});
  Send(PetMoveLoopInput{false, clock.Monotonic()});
  // The landing place is stored at the drop, before the fall has ended.
  ASSERT_TRUE(body.Stored().has_value());
  EXPECT_TRUE(body.Stored()->is_on_ground);
  std::string line = Logged("猫被拎起又放下").at(0);
  for (const char* part :
       {" held_for=2s ", " drop_x=900 ", " drop_y=500 ", " screen=s1 ", " is_fall=true"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  Started fall = LastMotion();
  // The drop point is the cat's centre: 900 - 28 = 872 and 500 - 28 = 472. The fall then covers
  // 984 - 472 = 512 px.
  EXPECT_EQ(fall.motion, (PetMotion{"fall", Point{872, 472}, Point{872, 984}, 0, 2400}));
  EXPECT_EQ(body.Places().back(), (Rect{872, 472, 56, 56}));
  EXPECT_EQ(body.LastPose(), "fall");

  Finish(fall, "arrived");
  EXPECT_TRUE(LoggedWith("猫落了一次", " drop=512 "));
  EXPECT_EQ(body.LastPose(), "land");
  // Still near from before the drop: it looks up after landing.
  Step(milliseconds(420));
  EXPECT_EQ(body.LastPose(), "look");
}

TEST_F(PetRuntimeTest, DropWithoutALiftWasHeldForNoTime) {
  Make();
  TurnOn();
  clock.Advance(seconds(5));
  body.DropAt(Point{900, 500});
  Send(PetMoveLoopInput{false, clock.Monotonic()});
  // Five seconds passed on the clock, yet without a lift there is no start to measure from.
  EXPECT_TRUE(LoggedWith("猫被拎起又放下", " held_for=0s "));
  EXPECT_EQ(body.LastPose(), "fall");
}

TEST_F(PetRuntimeTest, DropOf480PixelsFallsIn38FramesOnItsOwnThread) {
  Make(/*realFrames=*/true);
  TurnOn();
  Send(PetMoveLoopInput{true, clock.Monotonic()});
  body.DropAt(Point{928, 532});  // the cat's top 480 px above the ground at 984
  Send(PetMoveLoopInput{false, clock.Monotonic()});
  EXPECT_EQ(body.LastPose(), "fall");
  const Duration period = kPetPace.FramePeriod();
  for (int frame = 0; frame < 38; ++frame) {
    ASSERT_TRUE(clock.AwaitPending(1)) << frame;  // the frame thread sleeps on the clock
    clock.Advance(period);
  }
  // Order matters: once the thread is gone its report has been posted, and Settle then waits until
  // the task has handled it.
  ASSERT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
  Settle();
  // Real frames go through moveCatFrame, so the count shows that each of the 38 steps was
  // accepted.
  EXPECT_EQ(body.Moves(), 38);
  EXPECT_EQ(body.BallRect(), (Rect{900, 984, 56, 56}));
  EXPECT_EQ(body.LastPose(), "land");
  std::string line = Logged("猫落了一次").at(0);
  for (const char* part :
       {" x=900 ", " from_y=504 ", " ground_y=984 ", " drop=480 ", " reason=arrived ",
        " frames=38 ", " missed=0 ", " late_max=0s ", " deviation_x=0 ", " deviation_y=0"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

TEST_F(PetRuntimeTest, DraggedWhileWalkingStopsTheWalkWithoutSnapping) {
  Draw({0.0, 0.0, 0.7});
  Make();
  TurnOn();
  Step(seconds(60));
  Started walk = LastMotion();
  Send(PetMoveLoopInput{true, clock.Monotonic()});
  EXPECT_TRUE(walk.frames->IsStopped());
  size_t places = body.Places().size();
  Finish(walk, "refused", Point{950, 984});
  // A refused walk normally ends with a snap to the ground. While the cat is held, the report must
  // not place the window, or it would be pulled out of the user's hand.
  EXPECT_EQ(body.Places().size(), places);
  EXPECT_EQ(body.LastPose(), "held");
}

TEST_F(PetRuntimeTest, TurnedOnWithAFallDropsToTheHomeColumn) {
  body.SetBall(Rect{1800, 400, 56, 56});
  // The stored place is at the right edge and not on the ground. On the ground it becomes the
  // right end of the range, 1920 - 56 - 8 = 1856.
  body.Store(settings::BallPosition{"s1", "right", 0.5, 0, false});
  Make();
  TurnOn(/*shouldFall=*/true);
  EXPECT_TRUE(LoggedWith("宠物模式打开，猫落到地面",
                         " is_shift_first=true from_x=1800 to_x=1856 ground_y=984"));
  EXPECT_EQ(body.Stored()->is_on_ground, true);
  Started fall = LastMotion();
  // The sideways shift happens at once at the old height, so the fall itself is straight down.
  EXPECT_EQ(fall.motion.From, (Point{1856, 400}));
  EXPECT_EQ(fall.motion.To, (Point{1856, 984}));
  Finish(fall, "arrived");
  EXPECT_EQ(body.LastPose(), "land");
  Step(milliseconds(420));
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, RefusedFallStartSwitchesLayoutAndSits) {
  body.SetBall(Rect{900, 400, 56, 56});
  Make();
  // The fall has to be placed at its start first. When the window refuses that, no motion begins
  // and the cat sits in its own layout.
  body.RefusePlaces(true);
  TurnOn(/*shouldFall=*/true);
  EXPECT_TRUE(Motions().empty());
  EXPECT_EQ(body.LayoutSwitches(), 1);
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, ReducedMotionPlacesWithoutFalling) {
  body.SetBall(Rect{900, 400, 56, 56});
  Make();
  TurnOn(/*shouldFall=*/true, /*reduced=*/true);
  EXPECT_TRUE(Motions().empty());
  // The same ground as after a fall, reached by one placement without a motion.
  EXPECT_EQ(body.BallRect(), (Rect{900, 984, 56, 56}));
  EXPECT_EQ(body.LastPose(), "sit");
  Step(seconds(60));  // walks are off with reduced motion
  EXPECT_TRUE(Motions().empty());
}

TEST_F(PetRuntimeTest, RefusedStepSnapsToTheGroundAndSits) {
  Draw({0.0, 0.0, 0.7});
  Make();
  TurnOn();
  Step(seconds(60));
  body.SetBall(Rect{1000, 900, 56, 56});  // where a placement by someone else left it
  Finish(LastMotion(), "refused", Point{1000, 900});
  // The snap keeps the column where the window was left and changes only the height, from 900 to
  // 984.
  EXPECT_EQ(body.Places().back(), (Rect{1000, 984, 56, 56}));
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, WalkWithoutAFrameThreadEndsWhereItBegan) {
  Draw({0.0, 0.0, 0.7});
  Make();
  // Read when a motion starts, so setting it after Make still works.
  failFrames = true;
  TurnOn();
  Step(seconds(60));
  EXPECT_TRUE(LoggedWith("猫走了一段", " reason=stopped "));
  // The failed walk is treated as one stopped at its start: the cat is placed there and the next
  // rest is armed, so the rhythm goes on.
  EXPECT_EQ(body.Places().back(), (Rect{900, 984, 56, 56}));
  EXPECT_EQ(body.LastPose(), "sit");
  EXPECT_EQ(clock.PendingCount(), 1u);  // the next rest
}

TEST_F(PetRuntimeTest, TurningOffFromEachState) {
  enum class From { Resting, Walking, Falling, Held };
  struct Case {
    From from;
    const char* line;
  };
  const Case cases[] = {
      {From::Resting, "宠物模式关掉，按桌面版 C36 换回"},
      {From::Walking, "宠物模式关掉，猫就地停下再按桌面版 C36 换回"},
      {From::Falling, "宠物模式关掉，猫落完再按桌面版 C36 换回"},
      {From::Held, "宠物模式关掉，猫正被拎着，松手时球窗口按桌面版 C36 落位"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    sink->Clear();
    {
      MutexLock l(mu);
      // Forgets the motions of earlier cases, so LastMotion returns the one this case started.
      started.clear();
    }
    body.SetBall(Rect{900, c.from == From::Falling ? 400 : 984, 56, 56});
    // Adds to whatever an earlier case left in the queue, so the checks below use neither the
    // length nor the side of the walk.
    Draw({0.0, 0.0, 0.7});
    Make();
    // The body is shared by all cases and its count keeps growing, so only differences are
    // compared. Taken before TurnOn, this also shows that turning on does not switch the layout.
    int switches = body.LayoutSwitches();
    TurnOn(/*shouldFall=*/c.from == From::Falling);
    if (c.from == From::Walking) Step(seconds(60));
    if (c.from == From::Held) Send(PetMoveLoopInput{true, clock.Monotonic()});
    size_t poses = body.Poses().size();

    TurnOff();
    EXPECT_EQ(Logged(c.line).size(), 1u);
    EXPECT_EQ(clock.PendingCount(), 0u);
    EXPECT_EQ(body.Poses().size(), poses);  // nothing more is drawn
    switch (c.from) {
      case From::Resting:
        EXPECT_EQ(body.LayoutSwitches(), switches + 1);
        break;
      case From::Walking:
      case From::Falling: {
        Started m = LastMotion();
        // A walk is told to stop where it is, while a fall runs on to the ground, because stopping
        // it would leave the cat in the air.
        EXPECT_EQ(m.frames->IsStopped(), c.from == From::Walking);
        EXPECT_EQ(body.LayoutSwitches(), switches);
        Finish(m, c.from == From::Walking ? "stopped" : "arrived");
        EXPECT_EQ(body.LayoutSwitches(), switches + 1);  // back to the ball after the motion
        EXPECT_EQ(body.Poses().size(), poses);           // no landing
        break;
      }
      case From::Held:
        // While the cat is held the layout is left alone; the drop that follows writes no pet
        // record.
        EXPECT_EQ(body.LayoutSwitches(), switches);
        Send(PetMoveLoopInput{false, clock.Monotonic()});  // the drop is the ball's now
        EXPECT_TRUE(Logged("猫被拎起又放下").empty());
        break;
    }
    // Turning off again says nothing more.
    TurnOff();
    EXPECT_EQ(Logged(c.line).size(), 1u);
  }
}

TEST_F(PetRuntimeTest, SystemSleepFreezesAndResumeStartsOver) {
  Draw({0.0, 0.0, 0.7});
  Make();
  TurnOn();
  Step(seconds(60));
  Started walk = LastMotion();
  rt->Pause("sleep", true);
  Settle();
  EXPECT_TRUE(LoggedWith("系统睡眠，宠物冻结或恢复", " is_asleep=true"));
  EXPECT_TRUE(walk.frames->IsStopped());
  EXPECT_EQ(clock.PendingCount(), 0u);
  size_t poses = body.Poses().size();
  // Neither the late report of the stopped walk nor a pointer input may draw anything while
  // frozen.
  Finish(walk, "stopped", Point{1000, 984});
  Send(PetPointerInput{true, false});
  EXPECT_EQ(body.Poses().size(), poses);  // frozen

  body.SetBall(Rect{1000, 700, 56, 56});
  rt->Pause("sleep", false);
  Settle();
  EXPECT_EQ(body.Places().back(), (Rect{1000, 984, 56, 56}));  // on the ground below, no fall
  // The pointer came near during the sleep, yet the cat sits: resuming starts over and does not go
  // back to the walk or the look.
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, MenuPauseStopsAWalkAndLingersWhenItEnds) {
  Draw({0.0, 0.0, 0.7, 0.0});
  Make();
  TurnOn();
  Step(seconds(60));
  Started walk = LastMotion();
  rt->Pause("menu", true);
  Settle();
  EXPECT_TRUE(walk.frames->IsStopped());
  Finish(walk, "stopped", Point{1000, 984});
  EXPECT_EQ(body.LastPose(), "sit");
  rt->Pause("menu", false);
  Settle();
  // A walk stopped by a pointer would be resumed at this moment; one stopped by a menu is not.
  Step(milliseconds(1500));  // the linger ends: back to sitting, no walk
  EXPECT_EQ(Motions().size(), 1u);
  EXPECT_EQ(body.LastPose(), "sit");
}

TEST_F(PetRuntimeTest, HiddenWindowFreezesUntilShownAgain) {
  Make();
  TurnOn();
  Send(PetShownInput{false});
  EXPECT_EQ(clock.PendingCount(), 0u);
  size_t poses = body.Poses().size();
  // Ten minutes is long enough for a walk or for falling asleep, so no new pose shows that neither
  // was due.
  Step(seconds(600));
  EXPECT_EQ(body.Poses().size(), poses);
  Send(PetShownInput{true});
  EXPECT_EQ(body.LastPose(), "sit");
  // Exactly one timer: showing the window arms the rhythm again without leaving a second one.
  EXPECT_EQ(clock.PendingCount(), 1u);
}

TEST_F(PetRuntimeTest, StaleTimerChangesNothing) {
  pace.RestMin = pace.RestMax = seconds(700);
  Make();
  TurnOn();
  Send(PetPointerInput{true, false});  // look: the sit's timer is replaced
  size_t poses = body.Poses().size();
  // Ids 0 and 1 are older than the current timer. Both purposes are sent with each, so it is the
  // id that makes the input stale.
  for (std::int64_t id = 0; id < 2; ++id) {  // the current timer is number 2
    Send(PetTimerInput{id, PetTimerPurpose::timerPoseOver});
    Send(PetTimerInput{id, PetTimerPurpose::timerLinger});
  }
  EXPECT_EQ(body.Poses().size(), poses);
}

TEST_F(PetRuntimeTest, RelocationDropsARestingCatToTheNewGroundAndStopsAMotion) {
  Draw({0.0, 0.0, 0.7});
  Make();
  TurnOn();
  // The work area grew: the ground is now lower than the cat.
  body.SetBall(Rect{900, 900, 56, 56});
  Send(PetRelocateInput{});
  Started fall = LastMotion();
  EXPECT_EQ(fall.motion, (PetMotion{"fall", Point{900, 900}, Point{900, 984}, 0, 2400}));
  Finish(fall, "arrived");
  Step(milliseconds(420));

  // With the 420 ms of landing this makes 60 s since the cat came out, so the fall does not delay
  // the walk.
  Step(seconds(60) - milliseconds(420));
  Started walk = LastMotion();
  EXPECT_EQ(walk.motion.Kind, "walk");
  Send(PetRelocateInput{});
  EXPECT_TRUE(walk.frames->IsStopped());
  Finish(walk, "stopped", Point{1000, 984});
  // Snapped to the ground below, already on it: placed, no new fall.
  EXPECT_EQ(body.Places().back(), (Rect{1000, 984, 56, 56}));
  // The last motion is still the stopped walk, which shows that no fall was started for a cat
  // already on the ground.
  EXPECT_EQ(LastMotion().id, walk.id);
}

TEST_F(PetRuntimeTest, InboxFullDropsAndCountsWithoutBlocking) {
  Make();
  body.HoldPoses(true);
  rt->Post(PetShownInput{true});
  rt->Post(PetReportInput{{true, false, false}, false});
  ASSERT_TRUE(body.AwaitHeldCalls(1));  // the task is busy with the report
  // The input being handled has already left the inbox, so exactly kPetInboxCapacity more fit
  // before one is dropped.
  for (size_t i = 0; i < kPetInboxCapacity; ++i) rt->Post(PetPointerInput{false, false});
  EXPECT_EQ(rt->Dropped(), 0);
  rt->Post(PetPointerInput{true, false});
  rt->Post(PetRelocateInput{});
  EXPECT_EQ(rt->Dropped(), 2);
  auto warned = Logged("宠物运行时的收件箱满了，丢了一条输入");
  ASSERT_EQ(warned.size(), 2u);
  // Each drop writes its own record, and the second carries the running total.
  EXPECT_NE(warned[1].find(" dropped=2"), std::string::npos);
  // Must come before Settle: the task cannot become idle while it is blocked in a pose.
  body.HoldPoses(false);
  Settle();
  rt->LogOnExit();
  EXPECT_TRUE(LoggedWith("宠物运行时收件箱", " dropped=2"));
}

TEST_F(PetRuntimeTest, ClosedInboxReleasesAWaitingPostAndRefusesLaterOnes) {
  Make();
  TurnOn();  // sitting, its rhythm due in 60 s
  body.HoldPoses(true);
  rt->Post(PetPointerInput{true, false});  // the task draws "look" and stays busy there
  ASSERT_TRUE(body.AwaitHeldCalls(1));
  for (size_t i = 0; i < kPetInboxCapacity; ++i) rt->Post(PetPointerInput{false, false});
  // The rhythm falls due and its post waits for room.
  std::thread timer([this] { clock.Advance(seconds(60)); });
  // On its own thread, because Stop waits for the task, which stays blocked until the poses are
  // released below.
  std::thread stopper([this] { rt->Stop(); });
  // Joined before the poses are released, so the waiting post can only have been let go by the
  // closing inbox and not by new room in it.
  timer.join();  // gave up when the inbox closed, with the task still busy
  body.HoldPoses(false);
  stopper.join();
  rt->Post(PetPointerInput{true, false});
  EXPECT_EQ(rt->Dropped(), 0);  // refused at close, not counted as full
}

TEST(PetLockedTest, NoLockSourceCountsAsUnlockedAndSaysSoOnce) {
  ManualClock clock;
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, &clock);
  host::UnavailableLockState none("没有 logind");
  auto locked = LockedFrom(none, log);
  EXPECT_FALSE(locked());
  // Asked twice on purpose: both answers are unlocked, but the reason is logged only for the
  // first.
  EXPECT_FALSE(locked());
  auto said = sink->Find("读不到锁屏状态，猫按从不锁屏算");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("没有 logind"), std::string::npos);
}

}  // namespace
}  // namespace cvl::pet::testing
