#include <gtest/gtest.h>

#include <cmath>

#include "host/input_region.h"
#include "windows/ball_fixture.h"

namespace cvl::windows::testing {
namespace {

using bridge::protocol::Hit;
using std::chrono::milliseconds;
using std::chrono::seconds;

Hit Circle(double x, double y, double r) {
  return {"circle", x, y, r, 0, 0};
}
Hit Box(double x, double y, double w, double h) {
  return {"rect", x, y, 0, w, h};
}

TEST_F(BallTest, SurfaceBecomesTheInputRegionOnceAndAFloodChangesNothing) {
  Make();
  Shown();
  EXPECT_FALSE(w->Region().has_value()) << "before the page says, the whole window takes clicks";
  ball->SetSurface({80, 120}, {Circle(40, 60, 28)});
  ASSERT_TRUE(w->Region().has_value());
  ASSERT_EQ(w->Region()->size(), 1u);
  EXPECT_EQ((*w->Region())[0].kind, host::InputShape::Kind::Circle);
  EXPECT_EQ((*w->Region())[0].radius, 28);

  int bounds = w->BoundsChanges(), regions = w->RegionChanges();
  for (int i = 0; i < 100; ++i) {
    ball->SetSurface({80, 120}, {Circle(40, 60, 28)});
    Status("ready");
  }
  EXPECT_EQ(w->BoundsChanges(), bounds);
  EXPECT_EQ(w->RegionChanges(), regions);

  // The pointer over the circle, then beside it in the window's transparent corner.
  pet->Take();
  Pointer({kDefaultWindow.x + 40, kDefaultWindow.y + 60});
  clock.Advance(milliseconds(30));
  EXPECT_FALSE(ball->view().isPassThrough);
  Pointer({kDefaultWindow.x + 2, kDefaultWindow.y + 2});
  clock.Advance(milliseconds(30));
  EXPECT_TRUE(ball->view().isPassThrough);
  EXPECT_EQ(pet->Take(), (std::vector<std::string>{"Pointer near over", "Pointer near"}));

  // A bigger surface moves the window so that the ball stays where it is.
  ball->SetSurface({160, 120}, {Circle(132, 60, 28), Box(0, 0, 100, 40)});
  EXPECT_EQ(w->PhysicalBounds(), (Rect{kDefaultBall.x + 56 + 12 - 160, 621, 160, 120}));
  EXPECT_EQ(w->Region()->size(), 2u);
}

TEST_F(BallTest, BubbleShowsAHiddenBallBesideTheQuickWindowUntilThePointerLeavesAfterTheHold) {
  Make();
  Hello();
  Status("ready");
  ball->Conceal("temporary");
  Events();
  bridge::protocol::BubbleShowArgs args;
  args.text = "记好了";
  args.path = "/life/tasks";
  const Rect quick{300, 200, 420, 320};
  ball->ShowBubbleAt(quick, args);
  EXPECT_NE(Events().find(R"("name":"bubble","body":{"text":"记好了","path":"/life/tasks"})"),
            std::string::npos);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->PhysicalBounds(), (Rect{300, 200, 80, 120}));
  EXPECT_TRUE(ball->view().visibility.isBubbleOnly);

  // The pointer rests on it when the hold ends; it goes a second after the pointer left.
  Pointer({320, 250});
  clock.Advance(seconds(5));
  EXPECT_TRUE(w->IsVisible());
  Pointer({1000, 900});
  clock.Advance(milliseconds(999));
  EXPECT_TRUE(w->IsVisible());
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(Count(Events(), R"("name":"quiet")"), 1);

  // A second bubble while the first is up takes over its one chain of checks.
  ball->ShowBubbleAt(quick, args);
  clock.Advance(seconds(3));
  ball->ShowBubbleAt(quick, args);
  clock.Advance(seconds(3));
  EXPECT_TRUE(w->IsVisible()) << "held 5 s from the second bubble";
  clock.Advance(seconds(2));
  EXPECT_FALSE(w->IsVisible());

  // Shown again as the ball: back at its own place.
  ball->Reveal("temporary");
  EXPECT_EQ(w->PhysicalBounds(), kDefaultWindow);
}

TEST_F(BallTest, BubbleBringsATuckedBallBackAndItTucksAgainAfterTheHold) {
  Make();
  Autohide(true);
  Shown();
  clock.Advance(seconds(3));
  ASSERT_EQ(w->PhysicalBounds().x, kDefaultWindow.x + 36);
  bridge::protocol::BubbleShowArgs args;
  args.text = "x";
  ball->ShowBubbleAt({0, 0, 10, 10}, args);
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  // Held until the last tick before 5 s; tucked at the tick 3 s after that. The pointer
  // rested before the bubble, so the ticks after it keep a beat of their own: the tuck
  // comes within one tick of 8 s.
  clock.Advance(milliseconds(7950));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x);
  clock.Advance(milliseconds(60));
  EXPECT_EQ(w->PhysicalBounds().x, kDefaultWindow.x + 36) << "3 s after the 5 s hold";
}

TEST_F(BallTest, BubbleForAPageThatHasNotSaidHelloShowsNothing) {
  Make();
  bridge::protocol::BubbleShowArgs args;
  args.text = "x";
  ball->ShowBubbleAt({0, 0, 10, 10}, args);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(ball->view().isWatchingPointer);
}

std::vector<std::string> Labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

TEST_F(BallTest, MenuItemsFollowTheSignInStateAndRunTheirActions) {
  Make();
  Shown();
  Pointer({1870, 680});
  std::vector<bridge::protocol::MenuAction> actions = {
      {"records", "记录"}, {"tasks", "任务"}, {"money", "记账"}};

  Status("signed_out");
  ASSERT_TRUE(ball->OpenMenu({}, std::nullopt).ok());
  EXPECT_EQ(Labels(menu), (std::vector<std::string>{"登录", "隐藏悬浮球", "退出"}));
  EXPECT_EQ(menuAt, (Point{1870, 680}));
  auto refused = ball->OpenMenu(actions, "tasks");
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().failure(), nullptr);
  EXPECT_EQ(refused.error().failure()->code, 70102);
  EXPECT_EQ(refused.error().failure()->fields, std::vector<std::string>{"actions"});
  menu[0].run();
  EXPECT_EQ(opened, std::vector<std::string>{"/"});

  Status("ready", "night");
  EXPECT_FALSE(ball->OpenMenu({}, std::nullopt).ok()) << "signed in there is something to switch";
  ASSERT_TRUE(ball->OpenMenu(actions, "tasks").ok());
  EXPECT_EQ(menus, 2);
  EXPECT_EQ(menuTheme, "night");
  EXPECT_EQ(Labels(menu),
            (std::vector<std::string>{"切换功能", "打开随身助理", "隐藏悬浮球", "设置", "退出"}));
  ASSERT_EQ(Labels(menu[0].children), (std::vector<std::string>{"记录", "任务", "记账"}));
  EXPECT_FALSE(menu[0].children[0].is_checked);
  EXPECT_TRUE(menu[0].children[1].is_checked);
  EXPECT_TRUE(menu[1].opens_window && menu[3].opens_window);

  Events();
  menu[0].children[2].run();
  EXPECT_NE(Events().find(R"("name":"ball.menuChosen","body":{"action":"money"})"),
            std::string::npos);
  menu[1].run();
  menu[3].run();
  EXPECT_EQ(opened, (std::vector<std::string>{"/", "/life/", "/life/settings#settings-desktop"}));
  menu[2].run();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_TRUE(ball->IsTemporarilyHidden());
  EXPECT_EQ(tips, std::vector<std::string>{"悬浮球已隐藏，可从托盘叫回"});
  menu[4].run();
  EXPECT_EQ(quits, 1);
}

TEST_F(BallTest, PetSwitchPlacesTheCatDirectlyFirstAndLetsTheRuntimeDoItLater) {
  Make();
  Shown();
  pet->Take();
  bridge::protocol::BallPetArgs on{true, false, false}, off{false, false, false};

  // First report after start: placed on the ground at once, never a fall.
  ball->ApplyPet(on);
  EXPECT_TRUE(ball->view().placement.isPetLayout);
  // No position stored and the ball at its default place: two thirds of the width,
  // on the bottom of the work area.
  EXPECT_EQ(ball->BallRect(), (Rect{8 + 1232, 1040 - 56, 56, 56}));
  EXPECT_EQ(w->PhysicalBounds(),
            (Rect{8 + 1232 + 56 + 12 - 80, 1040 - 56 + 56 + 2 - 120, 80, 120}));
  ASSERT_TRUE(Stored().has_value());
  EXPECT_TRUE(Stored()->is_on_ground);
  EXPECT_DOUBLE_EQ(Stored()->x_ratio, 2.0 / 3.0);
  EXPECT_EQ(pet->Take(), std::vector<std::string>{"Report on"});
  EXPECT_EQ(sink->Find("宠物模式开关").size(), 1u);
  EXPECT_NE(sink->Find("宠物模式开关")[0].find("is_first=true way=直接摆"), std::string::npos)
      << sink->Find("宠物模式开关")[0];
  EXPECT_EQ(sink->Find("按宠物模式开关直接换位").size(), 1u);

  // Off while it runs: the runtime walks it back.
  ball->ApplyPet(off);
  EXPECT_NE(sink->Find("宠物模式开关")[1].find("way=交运行时换回"), std::string::npos);
  EXPECT_TRUE(ball->view().placement.isPetLayout);
  EXPECT_EQ(pet->Take(), std::vector<std::string>{"Report off"});

  // A report during a drag waits for the drop.
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), true));
  ball->ApplyPet(on);
  EXPECT_NE(sink->Find("宠物模式开关")[2].find("way=拖动中只记下，松手后再换"), std::string::npos);
  EXPECT_TRUE(pet->Take().empty());
  ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), false));
  background.Drain();
  auto calls = pet->Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().rfind("Report on", 0), 0u) << calls.back();

  // Hidden, the pet freezes and says why.
  ball->Conceal("temporary");
  EXPECT_EQ(pet->Take(), std::vector<std::string>{"Shown false"});
  EXPECT_NE(sink->Find("宠物冻结或恢复").back().find("reason=藏起：temporary"), std::string::npos);
}

}  // namespace
}  // namespace cvl::windows::testing

namespace cvl::windows::testing {
namespace {

TEST_F(BallTest, InPetLayoutTheRuntimeTakesTheDropAndOnlyTheForegroundGoesBack) {
  Make();
  Shown();
  ball->ApplyPet({true, false, false});
  ASSERT_TRUE(ball->view().placement.isPetLayout);
  auto stored = Stored();
  pet->Take();
  app.fake_desktop().SetForeground(0);
  app.fake_desktop().SetForeground(kWorkWindow);
  app.fake_desktop().SetForeground(w->Handle());
  Drag({500, 300});
  EXPECT_EQ(pet->Take(), (std::vector<std::string>{"MoveLoop enter", "MoveLoop leave"}));
  EXPECT_EQ(Stored(), stored);
  EXPECT_EQ(app.fake_desktop().ForegroundWindow(), kWorkWindow);
}

}  // namespace
}  // namespace cvl::windows::testing
