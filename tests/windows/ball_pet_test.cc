// The ball as the body of its own pet runtime: the cat comes out on the ground, walks
// by moving the window directly frame by frame, falls when dropped, and gives the
// window back when the pet goes off, hides or the ball ends. Real frame threads run on
// the manual clock; the random draws are fixed.
#include <regex>
#include <thread>

#include "pet/frames.h"
#include "pet/runtime.h"
#include "windows/ball_fixture.h"

namespace cvl::windows::testing {
namespace {

using namespace std::chrono_literals;

const bridge::protocol::BallPetArgs kOn{true, false, false};
const bridge::protocol::BallPetArgs kOff{false, false, false};

// The ground of the fixture's screen: the work area ends at 1040, the cat is 56 px.
constexpr std::int64_t kGroundY = 1040 - 56;
// Where a cat square puts the window in pet layout with the ball drawn on the right.
Rect PetWindowAt(Point cat) {
  return ballWindowRect(Rect{cat.x, cat.y, 56, 56}, "right", kBallSurface, true, 1.0);
}

class BallPetTest : public BallTest {
 protected:
  BallPetTest() { ownPet = true; }
  ~BallPetTest() override {
    ball.reset();
    EXPECT_TRUE(pet::AwaitNoFrameThreads(30s)) << "a frame thread outlived the ball";
  }

  pet::PetRuntime& Runtime() { return dynamic_cast<pet::PetRuntime&>(ball->Pet()); }
  void Settle() { ASSERT_TRUE(Runtime().AwaitIdle()); }
  void Draw(std::initializer_list<double> values) {
    MutexLock l(drawMu);
    draws.insert(draws.end(), values);
  }
  void Advance(Duration d) {
    clock.Advance(d);
    Settle();
  }
  // Shown, and the pet on: the cat sits on the ground at its home.
  void PetOn() {
    Make();
    Shown();
    ball->ApplyPet(kOn);
    Settle();
  }
  // Steps the motion in flight a quarter second at a time: each step waits for the
  // frame it brings (one, the late periods skipped) or for the loop's end. A frame
  // thread that had not yet gone to sleep on the clock only costs a longer wait.
  void StepFrames(int steps) {
    for (int i = 0; i < steps && pet::LiveFrameThreads() > 0; ++i) {
      const int moves = w->DirectMoves();
      clock.Advance(250ms);
      for (int wait = 0; wait < 2000; ++wait) {
        if (w->DirectMoves() != moves || pet::LiveFrameThreads() == 0) break;
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // Runs the motion in flight to its end.
  void RunMotion() {
    StepFrames(200);
    ASSERT_TRUE(pet::AwaitNoFrameThreads(30s));
    Settle();
  }
  std::string Logged(std::string_view prefix) {
    std::string out;
    for (const std::string& line : sink->Lines()) {
      if (line.find(prefix) != std::string::npos) out += line;
    }
    return out;
  }
  // The poses the page was sent since the last call, with their facing when given.
  std::vector<std::string> Poses() {
    static const std::regex pose(
        R"re("name":"ball\.pose","body":\{"pose":"([a-z]+)"(?:,"facing":"([a-z]+)")?(?:,"cycle_ms":([0-9]+))?\})re");
    std::vector<std::string> out;
    std::string all = Events();
    for (std::sregex_iterator it(all.begin(), all.end(), pose), end; it != end; ++it) {
      std::string p = (*it)[1];
      if ((*it)[2].matched) p += " " + (*it)[2].str();
      if ((*it)[3].matched) p += " " + (*it)[3].str();
      out.push_back(p);
    }
    return out;
  }
  std::string LastLine(std::string_view msg) {
    auto lines = sink->Find(msg);
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(BallPetTest, TheCatSitsOnTheGroundWalksByDirectMovesAndSitsAgain) {
  Draw({0.0, 0.0, 0.2});  // rest 60 s; a 6 s walk to the left
  PetOn();
  // On the ground at home (two thirds across): the window's bottom 2 px below the
  // work area.
  EXPECT_EQ(ball->BallRect(), (Rect{1240, kGroundY, 56, 56}));
  EXPECT_EQ(w->PhysicalBounds(), PetWindowAt({1240, kGroundY}));
  EXPECT_EQ(w->PhysicalBounds().y + 120, 1040 + 2);
  EXPECT_EQ(Poses(), std::vector<std::string>{"sit"});

  Advance(60s);
  EXPECT_EQ(Poses(), std::vector<std::string>{"walk left 532"});
  const int placedBefore = w->BoundsChanges();
  RunMotion();
  // 240 px at 40 px a second, every frame a direct move along the ground.
  EXPECT_GE(w->DirectMoves(), 20);
  EXPECT_EQ(ball->BallRect(), (Rect{1000, kGroundY, 56, 56}));
  EXPECT_EQ(w->PhysicalBounds(), PetWindowAt({1000, kGroundY}));
  EXPECT_LE(w->BoundsChanges() - placedBefore, 1) << "frames went through the host's bounds";
  EXPECT_EQ(Poses(), std::vector<std::string>{"sit"});
  std::string line = LastLine("猫走了一段");
  for (const char* part :
       {" from_x=1240 ", " to_x=1000 ", " end_x=1000 ", " facing=left ", " reason=arrived ",
        " mover=MoveNow ", " deviation_x=0 ", " deviation_y=0"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

TEST_F(BallPetTest, ADropFallsToTheGroundThenLandsAndSits) {
  PetOn();
  Poses();
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), true));
  Settle();
  EXPECT_EQ(Poses(), std::vector<std::string>{"held"});
  // Dropped with the window's top at 500: the cat's top at 500 + 120 - 2 - 56.
  Rect r = w->PhysicalBounds();
  w->SetPhysicalBounds({600, 500, r.width, r.height});
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), false));
  background.Drain();
  Settle();
  EXPECT_EQ(Poses(), std::vector<std::string>{"fall"});
  RunMotion();
  EXPECT_EQ(Poses(), std::vector<std::string>{"land"});
  Advance(420ms);
  EXPECT_EQ(Poses(), std::vector<std::string>{"sit"});

  // Straight down at the drop's column, onto the ground.
  const std::int64_t x = 600 + 80 - 12 - 56;
  EXPECT_EQ(ball->BallRect(), (Rect{x, kGroundY, 56, 56}));
  EXPECT_EQ(w->PhysicalBounds().y + 120, 1040 + 2);
  std::string line = LastLine("猫落了一次");
  for (std::string part : {" x=" + std::to_string(x) + " ", std::string(" from_y=562 "),
                           std::string(" drop=422 "), std::string(" reason=arrived ")}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  EXPECT_NE(LastLine("猫被拎起又放下").find(" is_fall=true"), std::string::npos);
}

TEST_F(BallPetTest, OffDuringAWalkStopsTheFramesAndGivesTheBallItsPlaceBack) {
  Draw({0.0, 0.9, 0.2});  // rest 60 s; an 11 s walk to the left
  PetOn();
  Advance(60s);
  ASSERT_EQ(pet::LiveFrameThreads(), 1);
  StepFrames(8);  // the walk is under way
  ball->ApplyPet(kOff);
  RunMotion();
  EXPECT_FALSE(ball->view().placement.isPetLayout);
  // Ended by the runtime's stop, or by the ball refusing a frame that came first: the
  // ball leaves pet layout at once, the stop reaches the frame thread a moment later.
  // A refused frame may even reach the runtime before the switch does: then the walk
  // is over when the pet is turned off.
  const std::string walk = Logged("猫走了一段");
  const bool stopped = walk.find(" reason=stopped ") != std::string::npos;
  EXPECT_TRUE(stopped || walk.find(" reason=refused ") != std::string::npos) << walk;
  const bool offMidWalk = !Logged("宠物模式关掉，猫就地停下").empty();
  EXPECT_TRUE(offMidWalk || (!stopped && !Logged("宠物模式关掉，按桌面版 C36 换回").empty()))
      << Logged("宠物模式关掉");
  // Back as a ball where the cat stopped, laid out as a ball again.
  BallWindow::View v = ball->view();
  EXPECT_LT(v.placement.ball.x, 1240);
  EXPECT_EQ(w->PhysicalBounds(),
            ballWindowRect(v.placement.ball, v.placement.layoutSide, kBallSurface, false, 1.0));
  const int moves = w->DirectMoves();
  Advance(5s);
  EXPECT_EQ(w->DirectMoves(), moves);
}

TEST_F(BallPetTest, HidingFreezesTheCatAndShowingPutsItBackOnTheGround) {
  Draw({0.0, 0.9, 0.8});  // rest 60 s; an 11 s walk to the right
  PetOn();
  Advance(60s);
  StepFrames(4);
  ball->Conceal("temporary");
  RunMotion();
  const int moves = w->DirectMoves();
  const Rect frozen = ball->BallRect();
  EXPECT_GT(frozen.x, 1240) << "the walk was not under way";
  Advance(10s);
  EXPECT_EQ(w->DirectMoves(), moves) << "a hidden cat moved";
  EXPECT_EQ(ball->BallRect(), frozen);

  Poses();
  ball->Reveal("temporary");
  Settle();
  EXPECT_EQ(ball->BallRect(), (Rect{frozen.x, kGroundY, 56, 56}));
  EXPECT_EQ(Poses(), std::vector<std::string>{"sit"});
}

TEST_F(BallPetTest, TheBallGoingMidWalkLeavesNoFrameThreadMoving) {
  Draw({0.0, 0.9, 0.2});
  PetOn();
  Advance(60s);
  ASSERT_EQ(pet::LiveFrameThreads(), 1);
  StepFrames(4);
  auto window = w;
  ASSERT_EQ(pet::LiveFrameThreads(), 1);
  ball.reset();
  const int moves = window->DirectMoves();
  EXPECT_GT(moves, 0);
  // The frame thread notices the stop at its next wait; it moves nothing more.
  clock.Advance(1s);
  ASSERT_TRUE(pet::AwaitNoFrameThreads(30s));
  EXPECT_EQ(window->DirectMoves(), moves);
}

}  // namespace
}  // namespace cvl::windows::testing
