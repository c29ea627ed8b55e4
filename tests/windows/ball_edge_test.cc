#include <gtest/gtest.h>

#include <filesystem>

#include "windows/ball_fixture.h"

namespace cvl::windows::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The ball's centre at its default place is (1884, 681); hidden at the right edge its
// window moves right by half the ball and the margin, 36 px.
constexpr std::int64_t kHiddenWindowX = kDefaultWindow.x + 36;

TEST_F(BallTest, PointerIsWatchedOnlyWhileTheBallShows) {
  Make();
  int before = app.fake_desktop().PointerReads();
  clock.Advance(milliseconds(300));
  EXPECT_EQ(app.fake_desktop().PointerReads(), before) << "hidden: no polling";
  Shown();
  // A moving pointer is read at every sample.
  before = app.fake_desktop().PointerReads();
  for (int i = 1; i <= 10; ++i) {
    Pointer({100 + i, 100});
    clock.Advance(milliseconds(30));
  }
  EXPECT_EQ(app.fake_desktop().PointerReads(), before + 10) << "every 30 ms";
  EXPECT_TRUE(ball->view().isWatchingPointer);
  ball->Conceal("temporary");
  before = app.fake_desktop().PointerReads();
  clock.Advance(milliseconds(300));
  EXPECT_EQ(app.fake_desktop().PointerReads(), before);
  EXPECT_FALSE(ball->view().isWatchingPointer);
}

TEST_F(BallTest, DockedBallTucksThreeSecondsAfterThePointerLeftAndReturnsWhenItNears) {
  Make();
  Autohide(true);
  Shown();
  pet->Take();
  clock.Advance(milliseconds(2970));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x) << "not before 3 s";
  clock.Advance(milliseconds(30));
  EXPECT_EQ(w->PhysicalBounds().x, kHiddenWindowX);
  EXPECT_TRUE(Published().is_edge_hidden);
  EXPECT_EQ(ball->BallRect(), kDefaultBall) << "its normal place is kept";

  // Exactly 96 px from the centre counts as near.
  Pointer({1884 - 96, 681});
  clock.Advance(milliseconds(30));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  EXPECT_FALSE(Published().is_edge_hidden);  // 100 ms on: last near at the 90 ms tick
  Pointer({1884 - 97, 681});
  clock.Advance(milliseconds(2960));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  clock.Advance(milliseconds(30));
  EXPECT_EQ(w->PhysicalBounds().x, kHiddenWindowX);
  // The pet hears of near and far only when it changes, but shown or not.
  EXPECT_EQ(pet->Take(), (std::vector<std::string>{"Pointer near", "Pointer far"}));

  // Switched off: a tucked ball comes out at the next look, which with the pointer at
  // rest is the watcher's slow one.
  Autohide(false);
  clock.Advance(system::kPointerRestPoll);
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  clock.Advance(seconds(10));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
}

TEST_F(BallTest, NeverTucksWhereAnotherMonitorContinuesTheEdgeNorWhenFree) {
  app.SetScreens({MemoryApplication::MakeScreen("main", 0, 0, 1920, 1080, 1.0, true),
                  MemoryApplication::MakeScreen("right", 1920, 0, 1920, 1080)});
  Make();
  Autohide(true);
  Shown();
  int changes = w->BoundsChanges();
  clock.Advance(seconds(10));
  EXPECT_EQ(w->PhysicalBounds(), kDefaultWindow);
  EXPECT_EQ(w->BoundsChanges(), changes) << "refused once, not asked again every tick";

  // A free ball in the middle of the screen stays.
  Drag({900, 400});
  ASSERT_EQ(Stored()->side, "");
  Rect freeWindow = w->PhysicalBounds();
  clock.Advance(seconds(10));
  EXPECT_EQ(w->PhysicalBounds(), freeWindow);
}

TEST_F(BallTest, DropDocksNearEitherEndRemembersItAndHandsTheForegroundBack) {
  Make();
  Shown();
  // The ball's centre lies 40 px right of the window's left edge and 60 px down; its
  // range of left edges is 8 … 1856 and of top edges 8 … 976.
  struct Case {
    std::int64_t windowX;
    const char* side;
  } cases[] = {
      {1804, "right"},  // 40 px from the right end
      {52, "left"},     // 56 px from the left end
      {53, ""},         // 57 px: free
      {1787, ""},       // 57 px from the right end
      {1788, "right"},
  };
  for (const Case& c : cases) {
    app.fake_desktop().SetForeground(0);
    app.fake_desktop().SetForeground(kWorkWindow);  // the user works there
    app.fake_desktop().SetForeground(w->Handle());  // the press activated the ball
    Drag({c.windowX, 300});
    auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->side, c.side) << c.windowX;
    EXPECT_EQ(stored->screen_id, "screen-1");
    EXPECT_DOUBLE_EQ(stored->ratio, (332.0 - 8) / 968) << "the drop height is kept";
    Rect placed = ball->BallRect();
    EXPECT_EQ(placed.y, 332);
    if (std::string(c.side) == "right") EXPECT_EQ(placed.x, 1856);
    if (std::string(c.side) == "left") EXPECT_EQ(placed.x, 8);
    if (std::string(c.side).empty()) {
      EXPECT_DOUBLE_EQ(stored->x_ratio, (c.windowX + 40 - 28 - 8.0) / 1848);
      EXPECT_EQ(placed.x, c.windowX + 12);
    }
    EXPECT_EQ(ball->view().placement.isDocked, !std::string(c.side).empty());
    EXPECT_EQ(app.fake_desktop().ForegroundWindow(), kWorkWindow) << c.windowX;
    clock.Advance(milliseconds(500));  // the page's side settles
  }
  // The settings file says so too.
  std::string text = cvl::testing::ReadFileText(dir / "settings.json");
  EXPECT_NE(text.find(R"("side": "right")"), std::string::npos) << text;
}

TEST_F(BallTest, ASecondDragBeforeTheFirstDropWasHandledDiscardsTheFirst) {
  Make();
  Shown();
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), true));
  w->SetPhysicalBounds({52, 300, 80, 120});
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), false));
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), true));
  background.Drain();
  EXPECT_FALSE(Stored().has_value());
  EXPECT_TRUE(ball->view().pet.isDragging);
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), false));
  background.Drain();
  ASSERT_TRUE(Stored().has_value());
  EXPECT_EQ(Stored()->side, "left");
  // Another window's move loop is none of the ball's business.
  EXPECT_FALSE(ball->OnMoveLoop(w->Handle() + 1, true));
  EXPECT_FALSE(ball->view().pet.isDragging);
}

TEST_F(BallTest, DropBackAtTheSamePlacePutsTheWindowBack) {
  Make();
  Shown();
  // The user lets go a little off the docked place; it snaps back exactly.
  Drag({1790, 621});
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  EXPECT_EQ(ball->BallRect().x, kDefaultBall.x);
}

TEST_F(BallTest, ASideChangeWaitsHalfASecondForThePageOnceAndAMatchingSurfaceEndsItEarly) {
  Make();
  Shown();
  // A surface 120 wide with the ball drawn at its right: the window reaches 52 px left
  // of the ball in right layout, 12 px in left layout.
  bridge::protocol::Hit right{"circle", 92, 60, 28, 0, 0};
  ball->SetSurface({120, 120}, {right});
  EXPECT_EQ(ball->view().placement.layoutSide, "right");
  Drag({0, 300});  // left dock: the ball's centre 80 px right of the window's left
  EXPECT_EQ(ball->view().placement.side, "left");
  EXPECT_EQ(ball->view().placement.layoutSide, "right") << "the page has not redrawn yet";
  EXPECT_EQ(w->PhysicalBounds().x, 8 - 52);
  clock.Advance(milliseconds(300));
  Drag({-10, 500});  // another placement on the same side starts no second timer
  clock.Advance(milliseconds(199));
  EXPECT_EQ(ball->view().placement.layoutSide, "right");
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ball->view().placement.layoutSide, "left");
  EXPECT_EQ(w->PhysicalBounds().x, 8 - 12);

  // Back to the right: the page follows at once and its surface ends the wait.
  Drag({1800, 300});
  EXPECT_TRUE(ball->view().sideSettlePending);
  ball->SetSurface({120, 120}, {right});
  EXPECT_FALSE(ball->view().sideSettlePending);
  EXPECT_EQ(w->PhysicalBounds().x, 1856 - 52);
  EXPECT_EQ(Published().side, "right");
}

TEST_F(BallTest, TheDropIsRememberedEvenWhenTheSettingsCannotBeWrittenOnlyWithAWarning) {
  Make();
  Shown();
  std::filesystem::remove(dir / "settings.json");
  std::filesystem::create_directory(dir / "settings.json");  // no file can go there now
  Drag({52, 300});
  EXPECT_EQ(sink->Find("没记下球的新位置，下次启动回到原处").size(), 1u);
  EXPECT_EQ(ball->BallRect().x, 8) << "the ball docks all the same";
}

}  // namespace
}  // namespace cvl::windows::testing
