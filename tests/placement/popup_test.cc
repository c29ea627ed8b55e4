/*
 * Checks where popup windows land: menus with an optional submenu, tips, dialogs and the quick
 * box. Sizes go in as CSS pixels and windows come out in physical pixels, so each function is
 * tried at 100 % and on a 150 % screen with negative x. Menus, tips and dialogs get a window
 * larger than their panel by a 20 CSS px border, plus the panel's offset within that window. Where
 * the work area cuts the window, the offset changes so that the panel keeps its place.
 */
#include <gtest/gtest.h>

#include "placement/menu.h"
#include "placement/quick.h"
#include "placement/test_screens.h"
#include "placement/tip.h"

namespace cvl {
// Only declared here; the body is in placement_test.cc, so both files must be linked into one test
// program. A second definition here would clash with it.
void PrintTo(const Rect& r, std::ostream* os);
}

namespace cvl::placement {
namespace {

using testing::LeftHiDpi;
using testing::MakeScreen;
using testing::Primary;

// The far limit is the work-area end minus size and margin: 1920 - 200 - 12 = 1708. A rect that is
// too large is first cut to the area less two margins, 1920 - 24 = 1896, and then starts at the
// margin.
TEST(FitInWorkArea, KeepsTheMarginInsideEveryEdge) {
  const Screen a = Primary();    // work area {0, 0, 1920, 1040}
  const Screen b = LeftHiDpi();  // work area {-2880, 0, 2880, 1560}, margin 18
  struct Case {
    const char* name;
    Screen screen;
    Rect in;
    Rect want;
  } cases[] = {
      {"inside stays", a, {100, 100, 200, 100}, {100, 100, 200, 100}},
      {"past the right and bottom", a, {1800, 1000, 200, 100}, {1708, 928, 200, 100}},
      {"past the left and top", a, {-50, -50, 200, 100}, {12, 12, 200, 100}},
      {"larger than the work area is cut", a, {0, 0, 3000, 2000}, {12, 12, 1896, 1016}},
      {"150 %: margin 18 on negative coordinates", b, {-2900, -5, 100, 100}, {-2862, 18, 100, 100}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fitInWorkArea(c.in.x, c.in.y, c.in.width, c.in.height, c.screen), c.want) << c.name;
}

// The panel opens at the point, and a flip puts its far edge there: at x = 1900 a 200 px panel
// would pass 1908, so it starts at 1700 and the window at 1680. In the top-panel case the panel is
// pushed down to y = 40, so the window spans 28 to 160 and is 132 px high.
TEST(MenuRect, OpensRightAndBelowAndFlipsWhereItDoesNotFit) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  const std::vector<Screen> big = {MakeScreen("D", 0, 0, 3000, 2000, 1.5, true, 60)};
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    Point at;
    // Main width and height, submenu width and height, then the submenu's top offset from the main
    // panel, all in CSS pixels. On the 150 % screen an offset of 20 becomes 30 px, and sub_y is
    // (30 + 30) / 1.5 = 40.
    std::int64_t mw, mh, sw, sh, st;
    // Offsets are CSS pixels from the window's corner. When the submenu flips left of a panel at
    // 1600, it starts at 1450 and the window at 1430, so main_x is 170 and sub_x is 20. With no
    // submenu both sub offsets are 0.
    MenuPlacement want;
  } cases[] = {
      {"flips left at the right edge",
       screens,
       {1900, 500},
       200,
       100,
       0,
       0,
       0,
       {{1680, 480, 240, 140}, 20, 20, 0, 0}},
      {"flips up at the bottom",
       screens,
       {500, 1000},
       200,
       100,
       0,
       0,
       0,
       {{480, 880, 240, 140}, 20, 20, 0, 0}},
      {"150 %: popup margin 30",
       big,
       {100, 100},
       200,
       100,
       0,
       0,
       0,
       {{70, 70, 360, 210}, 20, 20, 0, 0}},
      // The panel stays 18 px in; the window ends at the work area's edge, so the
      // panel's offset shrinks to 18 physical, 12 CSS pixels.
      {"150 %: work-area margin 18, window cut at the edge",
       big,
       {5, 5},
       200,
       100,
       0,
       0,
       0,
       {{0, 0, 348, 198}, 12, 12, 0, 0}},
      // A tray icon at x = 17 in a panel along the top: the window starts at x = 0,
      // never at -3, and below the panel.
      {"tray icon in the top-left corner of a top panel",
       {Screen{"P", {0, 0, 1920, 1080}, {0, 28, 1920, 1052}, 1.0, true}},
       {17, 14},
       200,
       100,
       0,
       0,
       0,
       {{0, 28, 237, 132}, 17, 12, 0, 0}},
      {"submenu to the right",
       screens,
       {100, 100},
       200,
       300,
       150,
       100,
       40,
       {{80, 80, 390, 340}, 20, 20, 220, 60}},
      // The submenu opens left; the main offset grows by the submenu's width.
      {"submenu flips left",
       screens,
       {1600, 100},
       200,
       300,
       150,
       100,
       40,
       {{1430, 80, 390, 340}, 170, 20, 20, 60}},
      {"sub width 0 is no submenu",
       screens,
       {100, 100},
       200,
       100,
       0,
       100,
       40,
       {{80, 80, 240, 140}, 20, 20, 0, 0}},
      {"sub height 0 is no submenu",
       screens,
       {100, 100},
       200,
       100,
       150,
       0,
       40,
       {{80, 80, 240, 140}, 20, 20, 0, 0}},
      {"larger than the work area",
       screens,
       {0, 0},
       3000,
       2000,
       0,
       0,
       0,
       {{0, 0, 1920, 1040}, 12, 12, 0, 0}},
      // 150 % on negative X: sizes 300×150, main at the point, offsets back in CSS px.
      {"150 % left of the primary",
       screens,
       {-1000, 200},
       200,
       100,
       120,
       80,
       20,
       {{-1030, 170, 540, 210}, 20, 20, 220, 40}},
  };
  for (const auto& c : cases) {
    const MenuPlacement got = MenuRect(c.at, c.mw, c.mh, c.sw, c.sh, c.st, c.screens);
    const Rect& wa = screenAt(c.at, c.screens).work_area;
    // Holds for every case apart from the expected numbers, so a wrong entry in the table cannot
    // hide a window that leaves the work area.
    EXPECT_TRUE(got.window.x >= wa.x && got.window.y >= wa.y &&
                got.window.x + got.window.width <= wa.x + wa.width &&
                got.window.y + got.window.height <= wa.y + wa.height)
        << c.name << ": the window leaves the work area";
    EXPECT_EQ(got.window, c.want.window) << c.name;
    EXPECT_EQ(got, c.want) << c.name << ": offsets " << got.main_x << "," << got.main_y << " "
                           << got.sub_x << "," << got.sub_y;
  }
}

TEST(TipAndDialogRect, CornerAndCentreOfThePointersScreen) {
  const std::vector<Screen> screens = {Primary(), LeftHiDpi()};
  // Tip: the bottom-right corner, also on a screen with negative X at 150 %.
  EXPECT_EQ(TipRect({500, 500}, 280, 60, screens),
            (CardPlacement{{1920 - 320, 1040 - 100, 320, 100}, {20, 20}}));
  EXPECT_EQ(TipRect({-1000, 500}, 300, 80, screens),
            (CardPlacement{{-510, 1380, 510, 180}, {20, 20}}));
  // Dialog: centred, integer halves truncating.
  EXPECT_EQ(DialogRect({500, 500}, 440, 520, screens),
            (CardPlacement{{720, 240, 480, 560}, {20, 20}}));
  // The window is 441 + 40 = 481 px wide, and half of the remaining 1439 is 719.5, which becomes
  // 719.
  EXPECT_EQ(DialogRect({500, 500}, 441, 520, screens),
            (CardPlacement{{719, 240, 481, 560}, {20, 20}}));
  EXPECT_EQ(DialogRect({-1000, 500}, 440, 520, screens),
            (CardPlacement{{-2880 + (2880 - 720) / 2, (1560 - 840) / 2, 720, 840}, {20, 20}}));
  // A work area lower than the dialog and its margin: the window is cut to the work
  // area, the panel stays centred and its offset follows.
  const std::vector<Screen> low = {MakeScreen("S", 0, 0, 1024, 540, 1.0, true, 40)};
  // The work area is 540 - 40 = 500 px high, so the 560 px window is cut to 500. The panel's
  // centred top is (500 - 520) / 2 = -10, which makes a negative offset valid here.
  EXPECT_EQ(DialogRect({10, 10}, 440, 520, low), (CardPlacement{{272, 0, 480, 500}, {20, -10}}));
}

// Beside the ball there is a gap of 14 CSS px: 1856 - 14 - 360 = 1482, centred at 653 + 28 - 100 =
// 581. The cursor only selects the screen: x is (1920 - 360) / 2 = 780 and y is 1040 / 4 = 260.
// The results are then kept 12 CSS px inside the work area.
TEST(QuickRect, ByAnchor) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  const Size size{360, 200};
  struct Case {
    const char* name;
    Anchor anchor;
    Rect ref;
    Rect want;
  } cases[] = {
      {"ball docked right: to its left, centred on it",
       "ball",
       {1856, 653, 56, 56},
       {1482, 581, 360, 200}},
      {"ball docked left: to its right", "ball", {8, 653, 56, 56}, {78, 581, 360, 200}},
      {"ball low on the screen: kept 12 px inside",
       "ball",
       {1856, 976, 56, 56},
       {1482, 828, 360, 200}},
      {"ball at 150 %: gap 21", "ball", {-96, 738, 84, 84}, {-657, 630, 540, 300}},
      {"cursor: centred across, a quarter down", "cursor", {500, 500, 0, 0}, {780, 260, 360, 200}},
      {"cursor on the screen left of the primary",
       "cursor",
       {-100, 100, 0, 0},
       {-1710, 390, 540, 300}},
      {"last", "last", {100, 120, 360, 200}, {100, 120, 360, 200}},
      {"last beyond the edge", "last", {1900, -40, 360, 200}, {1548, 12, 360, 200}},
  };
  for (const auto& c : cases) {
    auto got = QuickRect(c.anchor, c.ref, size, screens);
    // Dereferencing got needs a value, so a failed case has to stop the test before the next line.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An unknown anchor is reported as an error value, not replaced by a default place.
  auto bad = QuickRect("top", {0, 0, 1, 1}, size, screens);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "placement: 不认识的快捷框锚点 top");
}

TEST(QuickPosition, RoundTripsThroughTheWorkAreaInCssPixels) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  const Size size{360, 200};
  // The stored pair is the offset from the work area's corner divided by the scale: (-1710 + 2880)
  // / 1.5 = 780 and 390 / 1.5 = 260. The size is not stored, so the caller supplies it again when
  // restoring.
  const settings::QuickPosition stored = QuickPositionOf({-1710, 390, 540, 300}, screens);
  EXPECT_EQ(stored, (settings::QuickPosition{"B", 780, 260}));
  EXPECT_EQ(RememberedQuickRect(stored, size, screens), (Rect{-1710, 390, 540, 300}));
  // Kept inside the work area when the screen shrank since.
  EXPECT_EQ(RememberedQuickRect(settings::QuickPosition{"A", 1800, 10}, size, screens),
            (Rect{1548, 12, 360, 200}));
  // The first screen with that id.
  Screen twin = Primary();
  // Moving the work area tells the two equal ids apart. The offset 10 gives x = 110, which the
  // margin raises to 112; y = 120 already fits.
  twin.work_area = {100, 100, 1000, 800};
  EXPECT_EQ(RememberedQuickRect(settings::QuickPosition{"A", 10, 20}, size, {twin, Primary()}),
            (Rect{112, 120, 360, 200}));
  // A vanished screen gives no rect at all, unlike the ball, which falls back to the primary, so
  // the caller has to choose another place.
  EXPECT_EQ(RememberedQuickRect(settings::QuickPosition{"gone", 10, 20}, size, screens),
            std::nullopt);
  EXPECT_EQ(RememberedQuickRect(std::nullopt, size, screens), std::nullopt);
}

}  // namespace
}  // namespace cvl::placement
