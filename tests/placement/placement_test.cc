/*
 * Checks the geometry that turns a ball position into a rectangle in physical pixels and back
 * again, on screens with different scales and negative coordinates. The tests climb from rounding
 * and range helpers through screen lookup to the conversions built on them, then cover edge hiding
 * and reading screens from an in-memory host. A position holds a screen id and ratios along that
 * screen's ranges, while a rect holds pixels, so the expected numbers follow from scale, work area
 * and ball size. The larger tests keep a table of cases and run it in one loop, which adds the
 * case name to a failure.
 */
#include "placement/placement.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "host/memory/memory_host.h"
#include "placement/test_screens.h"

namespace cvl::settings {
// googletest finds PrintTo by argument-dependent lookup, so this overload has to stay in the
// namespace of BallPosition; inside the unnamed namespace below it would not be found.
void PrintTo(const BallPosition& p, std::ostream* os) {
  *os << "{" << p.screen_id << " side=" << p.side << " ratio=" << p.ratio
      << " x_ratio=" << p.x_ratio << (p.is_on_ground ? " ground" : "") << "}";
}
}  // namespace cvl::settings

namespace cvl {
// popup_test.cc declares this same function and relies on this definition, so it needs external
// linkage and an unchanged signature.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
}  // namespace cvl

namespace cvl::placement {
namespace {

using settings::BallPosition;
using testing::LeftHiDpi;
using testing::MakeScreen;
using testing::Primary;
using testing::Right;

// The ratio runs down the vertical range; the side fixes x, so x_ratio stays 0.
BallPosition Docked(std::string screen, std::string side, double ratio) {
  return {std::move(screen), std::move(side), ratio, 0, false};
}
// Takes the vertical ratio first and the horizontal one second, the reverse of the usual x, y
// order.
BallPosition Free(std::string screen, double ratio, double x_ratio) {
  return {std::move(screen), "", ratio, x_ratio, false};
}
// Height plays no part in the ground form, so ratio stays 0 and only x_ratio carries information.
BallPosition Ground(std::string screen, double x_ratio) {
  return {std::move(screen), "", 0, x_ratio, true};
}

TEST(Px, RoundsHalfAwayFromZero) {
  EXPECT_EQ(Px(56, 1.5), 84);
  EXPECT_EQ(Px(8, 1.5), 12);
  EXPECT_EQ(Px(56, 1.25), 70);
  EXPECT_EQ(Px(5, 1.5), 8);    // 7.5
  EXPECT_EQ(Px(-5, 1.5), -8);  // -7.5
  // -15 / 2 is -7.5, which goes to -8: the same rounding away from zero holds on the way back to
  // CSS pixels.
  EXPECT_EQ(ToCss(-15, 2), -8);
  EXPECT_EQ(ToCss(45, 1.5), 30);
  // Half truncates toward zero instead of rounding, so 42.5 gives 42 and -42.5 gives -42.
  EXPECT_EQ(Half(85), 42);
  EXPECT_EQ(Half(-85), -42);
  // An empty range: the minimum wins.
  EXPECT_EQ(Clamp(5, 10, 0), 10);
  EXPECT_EQ(Clamp(-3, 0, 10), 0);
}

TEST(Ranges, ScalePerScreen) {
  // A range holds the lowest and highest left or top edge of the ball, not its centre: 0 + 8 at
  // one end and 1920 - 8 - 56 = 1856 at the other. The vertical one ends at 1040 - 8 - 56 = 976,
  // measured on the work area.
  EXPECT_EQ(horizontalRange(Primary()), (Range{8, 1856}));
  EXPECT_EQ(verticalRange(Primary()), (Range{8, 976}));
  // 150 %: ball 84, margin 12, on negative coordinates.
  EXPECT_EQ(horizontalRange(LeftHiDpi()), (Range{-2868, -96}));
  EXPECT_EQ(verticalRange(LeftHiDpi()), (Range{12, 1464}));
}

// Distance is counted to the last column or row inside the bounds. For (500, 1500) the primary is
// 1500 - 1079 = 421 px away vertically, while the left screen is already 501 px away horizontally,
// so the primary wins.
TEST(ScreenAt, NearestByBoundsTiesToFirstListed) {
  // With columns 0 to 99 and 201 to 300, x = 150 is 51 px from both screens, so list order alone
  // decides; the two orders of the pair prove it.
  const Screen a = MakeScreen("a", 0, 0, 100, 100);
  const Screen gap = MakeScreen("gap", 201, 0, 100, 100);
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    Point p;
    const char* want;
  } cases[] = {
      {"inside the second", {Primary(), Right()}, {2000, 500}, "C"},
      // The right edge column is outside its screen (distance 1).
      {"right edge column goes right", {Primary(), Right()}, {1920, 500}, "C"},
      {"last column stays", {Primary(), Right()}, {1919, 500}, "A"},
      {"negative coordinates", {Primary(), LeftHiDpi()}, {-100, 10}, "B"},
      {"below both, nearer the primary", {LeftHiDpi(), Primary()}, {500, 1500}, "A"},
      {"tie to the first", {a, gap}, {150, 50}, "a"},
      {"tie to the first, reversed", {gap, a}, {150, 50}, "gap"},
      {"far away, single screen", {Primary()}, {-99999, -99999}, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(screenAt(c.p, c.screens).id, c.want) << c.name;
}

// Two marked screens are resolved by list order, and with no mark the first screen is taken, so a
// list without a marked screen still gives an answer.
TEST(PrimaryScreen, FirstMarkedElseFirst) {
  Screen a = Primary();
  Screen c = Right();
  c.is_primary = true;
  EXPECT_EQ(primaryScreen({LeftHiDpi(), c, a}).id, "C");
  a.is_primary = false;
  EXPECT_EQ(primaryScreen({LeftHiDpi(), a}).id, "B");
}

// A ratio becomes an offset along the range: two thirds of 968 is 645.33, plus 8 gives y = 653,
// and a quarter of 1848 is 462, plus 8 gives x = 470. The ground form ignores the vertical margin,
// so y is 1040 - 56 = 984.
TEST(Resolve, StoredVanishedAndDefaultPositions) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary(), Right()};
  // The work area is 60 by 60 px, so the highest left edge would be 60 - 8 - 56 = -4, below the
  // lowest, 8. Such an empty range collapses to its minimum.
  const Screen tiny = MakeScreen("T", 0, 0, 60, 100, 1.0, true, 40);
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    std::optional<BallPosition> stored;
    // Kept apart from the rect because a ratio outside the range limits only the rect; the
    // returned position still carries the stored values, as with 1e30 and -4.
    BallPosition want_position;
    Rect want_rect;
  } cases[] = {
      {"nothing stored: right side of the primary at two thirds",
       screens,
       std::nullopt,
       Docked("A", "right", 2.0 / 3.0),
       {1856, 653, 56, 56}},
      {"docked left on a 150 % screen left of the primary",
       screens,
       Docked("B", "left", 0.5),
       Docked("B", "left", 0.5),
       {-2868, 738, 84, 84}},
      {"docked right keeps its ratio",
       screens,
       Docked("C", "right", 0),
       Docked("C", "right", 0),
       {1920 + 1856, 8, 56, 56}},
      {"free ball", screens, Free("A", 0, 0.25), Free("A", 0, 0.25), {470, 8, 56, 56}},
      {"ground touches the bottom of the work area",
       screens,
       Ground("B", 1),
       Ground("B", 1),
       {-96, 1560 - 84, 84, 84}},
      {"vanished screen: default docked place",
       screens,
       Docked("gone", "left", 0.1),
       Docked("A", "right", 2.0 / 3.0),
       {1856, 653, 56, 56}},
      {"vanished screen, ground form: ground at two thirds of the width",
       screens,
       Ground("gone", 0.1),
       Ground("A", 2.0 / 3.0),
       {1240, 984, 56, 56}},
      {"work area too small: every ratio computes as 0",
       {tiny},
       Free("T", 1, 1),
       Free("T", 1, 1),
       {8, 8, 56, 56}},
      {"ratio beyond the range is held at its ends",
       screens,
       Free("A", 1e30, -4),
       Free("A", 1e30, -4),
       {8, 976, 56, 56}},
  };
  for (const auto& c : cases) {
    const Resolved r = Resolve(c.stored, c.screens);
    EXPECT_EQ(r.position, c.want_position) << c.name;
    EXPECT_EQ(r.rect, c.want_rect) << c.name;
    // The returned screen has to match the returned position, also after a fallback from a
    // vanished screen to the primary.
    EXPECT_EQ(r.screen.id, c.want_position.screen_id) << c.name;
  }
}

// A stored position on a present screen decides the result, whatever the current rect is.
// Otherwise the current rect is used: a left edge at 100 gives (100 - 8) / 1848, and -1000 on the
// 150 % screen gives (-1000 + 2868) / 2772.
TEST(ResolveGround, FromEveryForm) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  // This is the rect that Resolve yields with nothing stored. Read as plain geometry its x would
  // give ratio 1, yet the expected ground ratio is two thirds, so the default place is a case of
  // its own.
  const Rect at_default{1856, 653, 56, 56};
  struct Case {
    const char* name;
    std::optional<BallPosition> stored;
    Rect current;
    BallPosition want_position;
    Rect want_rect;
  } cases[] = {
      {"docked left: the cat at the left end",
       Docked("A", "left", 0.3),
       at_default,
       Ground("A", 0),
       {8, 984, 56, 56}},
      {"docked right: the right end",
       Docked("A", "right", 0.3),
       at_default,
       Ground("A", 1),
       {1856, 984, 56, 56}},
      {"free ball keeps its x ratio, drops its height",
       Free("A", 0.9, 0.25),
       at_default,
       Ground("A", 0.25),
       {470, 984, 56, 56}},
      {"nothing stored, ball at the default place",
       std::nullopt,
       at_default,
       Ground("A", 2.0 / 3.0),
       {1240, 984, 56, 56}},
      {"nothing stored, ball elsewhere: below its centre",
       std::nullopt,
       {100, 100, 56, 56},
       Ground("A", 92.0 / 1848.0),
       {100, 984, 56, 56}},
      {"nothing stored, ball on the 150 % screen",
       std::nullopt,
       {-1000, 300, 84, 84},
       Ground("B", 1868.0 / 2772.0),
       {-1000, 1476, 84, 84}},
      {"nothing stored, ball off every screen",
       std::nullopt,
       {9000, 9000, 56, 56},
       Ground("A", 2.0 / 3.0),
       {1240, 984, 56, 56}},
      {"stored on a vanished screen, ball elsewhere",
       Docked("gone", "left", 0.5),
       {100, 100, 56, 56},
       Ground("A", 92.0 / 1848.0),
       {100, 984, 56, 56}},
  };
  for (const auto& c : cases) {
    const Resolved r = ResolveGround(c.stored, c.current, screens);
    EXPECT_EQ(r.position, c.want_position) << c.name;
    EXPECT_EQ(r.rect, c.want_rect) << c.name;
  }
}

// The input is the ball's centre, so half the ball comes off first: 28 px at 100 %, 42 px at 150
// %. For a centre at y = 700 on the left screen the top edge is 658, and (658 - 12) / 1452 gives
// 646 / 1452. The dock limit is inclusive: 56 px docks, 57 px does not.
TEST(PositionAt, DocksNearEitherEndElseFree) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  // A 150 px wide work area: the range [8, 86] is narrower than two dock distances.
  const std::vector<Screen> narrow = {MakeScreen("N", 0, 0, 150, 300, 1.0, true)};
  // In the narrow range a left edge at 50 is 42 px from one end and 36 px from the other. Both are
  // within 56 px, and left wins although right is nearer.
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    Point centre;
    BallPosition want;
  } cases[] = {
      // hmin 8, dock 56: a left edge at 64 is exactly 56 px from the end.
      {"56 px from the left end docks left", screens, {64 + 28, 36}, Docked("A", "left", 0)},
      {"57 px stays free", screens, {65 + 28, 36}, Free("A", 0, 57.0 / 1848.0)},
      {"56 px from the right end docks right", screens, {1800 + 28, 1004}, Docked("A", "right", 1)},
      {"57 px from the right end stays free",
       screens,
       {1799 + 28, 28 + 500},
       Free("A", 492.0 / 968.0, 1791.0 / 1848.0)},
      {"dropped past the edge clamps into the range",
       screens,
       {5000 - 3000, -50},
       Docked("A", "right", 0)},
      {"150 %: dock distance 84",
       screens,
       {-2868 + 84 + 42, 700},
       Docked("B", "left", 646.0 / 1452.0)},
      {"150 %: 85 px stays free",
       screens,
       {-2868 + 85 + 42, 700},
       Free("B", 646.0 / 1452.0, 85.0 / 2772.0)},
      {"narrow range docks left first", narrow, {50 + 28, 100}, Docked("N", "left", 64.0 / 188.0)},
      {"narrow range, near the right end only",
       narrow,
       {86 + 28, 100},
       Docked("N", "right", 64.0 / 188.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(PositionAt(c.centre, c.screens), c.want) << c.name;
}

// Only the x of the point shapes the ratio: 1000 - 28 - 8 = 964 of 1848. The last check has an
// empty range, where the ratio has to be 0 and not the result of a division by its length.
TEST(GroundPositionAt, BelowThePoint) {
  const std::vector<Screen> screens = {LeftHiDpi(), Primary()};
  EXPECT_EQ(GroundPositionAt({1000, 0}, screens), Ground("A", 964.0 / 1848.0));
  EXPECT_EQ(GroundPositionAt({-20, 700}, screens), Ground("B", 1.0));  // left -62 clamps to -96
  EXPECT_EQ(GroundPositionAt({-2000, 700}, screens), Ground("B", 826.0 / 2772.0));
  EXPECT_EQ(GroundPositionAt({0, 5000}, {MakeScreen("T", 0, 0, 60, 100, 1.0, true)}),
            Ground("T", 0));
}

// Hiding moves the ball by its margin plus half its size: 8 + 28 = 36 px at 100 %, 12 + 42 = 54 px
// at 150 %. With a neighbour on that side the rect comes back unchanged and hidden is false.
TEST(EdgeHiddenRect, HidesHalfUnlessAMonitorContinuesTheEdge) {
  const std::vector<Screen> pair = {LeftHiDpi(), Primary(), Right()};
  const Screen corner = MakeScreen("D", 1920, 1080, 1920, 1080);  // touches A at a corner only
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    Rect ball;
    const char* side;
    EdgeHidden want;
  } cases[] = {
      {"right of A continues onto C",
       pair,
       {1856, 653, 56, 56},
       "right",
       {{1856, 653, 56, 56}, false}},
      {"left of A continues onto B", pair, {8, 653, 56, 56}, "left", {{8, 653, 56, 56}, false}},
      {"left of B: half the ball stays inside",
       pair,
       {-2868, 738, 84, 84},
       "left",
       {{-2868 - 54, 738, 84, 84}, true}},
      {"right of C",
       pair,
       {1920 + 1856, 100, 56, 56},
       "right",
       {{1920 + 1856 + 36, 100, 56, 56}, true}},
      {"alone: left", {Primary()}, {8, 100, 56, 56}, "left", {{-28, 100, 56, 56}, true}},
      {"a corner is no neighbour",
       {Primary(), corner},
       {1856, 100, 56, 56},
       "right",
       {{1892, 100, 56, 56}, true}},
  };
  for (const auto& c : cases) {
    const EdgeHidden got = EdgeHiddenRect(c.ball, c.side, c.screens);
    EXPECT_EQ(got.rect, c.want.rect) << c.name;
    EXPECT_EQ(got.hidden, c.want.hidden) << c.name;
  }
}

TEST(HasNeighbor, SameScreenIdIsNotANeighbour) {
  // The twin lies exactly where a real neighbour would, so only the equal id can rule it out; the
  // next check passes with the same geometry and a different id.
  Screen twin = Right();
  twin.id = "A";
  EXPECT_FALSE(hasNeighbor("right", {Primary(), twin}, Primary()));
  EXPECT_TRUE(hasNeighbor("right", {Primary(), Right()}, Primary()));
  EXPECT_FALSE(hasNeighbor("left", {Primary(), Right()}, Primary()));
  EXPECT_TRUE(hasNeighbor("left", {Primary(), Right()}, Right()));
}

// The left screen's work area is 1620 - 60 = 1560 px high, while its scale of 1.5 leaves the
// coordinates untouched.
TEST(CurrentScreens, PhysicalGeometryInHostOrder) {
  InlineExecutor tasks;
  host::memory::MemoryApplication app({}, tasks);
  using host::memory::MemoryApplication;
  app.SetScreens({MemoryApplication::MakeScreen("left", -2880, -200, 2880, 1620, 1.5, false, 60),
                  MemoryApplication::MakeScreen("main", 0, 0, 1920, 1080, 1.0, true)});
  const std::vector<Screen> got = currentScreens(app);
  // ASSERT ends the test here, so the indexing below never runs past a shorter list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            (Screen{"left", {-2880, -200, 2880, 1620}, {-2880, -200, 2880, 1560}, 1.5, false}));
  EXPECT_EQ(got[1], (Screen{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}));
  // Read anew each time: a change shows at once.
  app.SetScreens({MemoryApplication::MakeScreen("main", 0, 0, 1280, 720, 1.0, true)});
  EXPECT_EQ(currentScreens(app)[0].bounds, (Rect{0, 0, 1280, 720}));
}

}  // namespace
}  // namespace cvl::placement
