// The ball's geometry without a window: the page's shapes as the ball keeps them, and
// the window rectangle around the ball's square.
#include "windows/ball/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/input_region.h"

namespace cvl::windows {
namespace {

using bridge::protocol::Hit;

Hit Circle(double x, double y, double r) {
  return {"circle", x, y, r, 0, 0};
}
Hit Box(double x, double y, double w, double h) {
  return {"rect", x, y, 0, w, h};
}

TEST(BallShapes, FirstShapeDecidesTheLayoutSideAndEdgesCountAsTheyShould) {
  struct Case {
    Hit hit;
    const char* side;
  } sides[] = {
      {Circle(40, 60, 28), "right"},  // 80 is not greater than 2 × 40
      {Circle(39.5, 60, 28), "left"},
      {Box(20, 0, 40, 10), "right"},  // the rect's centre counts
      {Box(19, 0, 40, 10), "left"},
  };
  for (const Case& c : sides) {
    EXPECT_EQ(LayoutSideOf(SanitiseHits({c.hit}, {80, 120}), {80, 120}), c.side);
  }
  EXPECT_EQ(LayoutSideOf({}, {80, 120}), "");

  host::InputShape box = SanitiseHits({Box(10, 10, 20, 20)}, {80, 120})[0];
  host::InputShape circle = SanitiseHits({Circle(40, 60, 10)}, {80, 120})[0];
  EXPECT_TRUE(isPointInHit(box, 10, 10));
  EXPECT_FALSE(isPointInHit(box, 30, 15)) << "the right edge is outside";
  EXPECT_TRUE(isPointInHit(box, 29.999, 29.999));
  EXPECT_TRUE(isPointInHit(circle, 50, 60)) << "the rim is inside";
  EXPECT_FALSE(isPointInHit(circle, 50.001, 60));
}

TEST(BallShapes, BrokenShapesCostABoundedAmountOfWork) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Hit> hits;
  hits.push_back(Circle(40, 60, 1e12));        // absurd radius
  hits.push_back(Circle(-1e9, 1e9, 30));       // far outside
  hits.push_back(Circle(nan, 60, 30));         // not a number
  hits.push_back(Box(-50, -50, 1e15, 1e15));   // larger than everything
  hits.push_back(Box(10, 10, -5, 20));         // negative
  hits.push_back(Box(10, 10, inf, 20));        // endless
  hits.push_back({"star", 40, 60, 20, 0, 0});  // unknown
  for (int i = 0; i < 5000; ++i) hits.push_back(Circle(40, 60, 28));
  std::vector<host::InputShape> kept = SanitiseHits(hits, {80, 120});
  ASSERT_LE(kept.size(), kMaxHits);
  for (const host::InputShape& h : kept) {
    EXPECT_TRUE(h.x >= 0 && h.x <= 80 && h.y >= 0 && h.y <= 120);
    if (h.kind == host::InputShape::Kind::Circle) {
      EXPECT_LE(h.radius, 120);
    } else {
      EXPECT_TRUE(h.x + h.width <= 80 && h.y + h.height <= 120);
    }
  }
  EXPECT_EQ(kept[1].x, 0) << "clipped into the surface";
  // Each circle is at most one rectangle per row of its height.
  EXPECT_LE(host::InputRegionRects(kept).size(), kMaxHits * (2 * 120 + 2));
}

// The rectangle puts the page's ball on the square, and the centre read back from it
// is the square's, in both layouts, on both sides and at fractional scales.
TEST(BallGeometry, WindowRectAndCentreAreInverse) {
  struct Case {
    Rect ball;
    const char* side;
    bool isPetLayout;
    double scale;
  } cases[] = {
      {{1856, 653, 56, 56}, "right", false, 1.0},
      {{8, 400, 56, 56}, "left", false, 1.0},
      {{900, 960, 84, 84}, "right", true, 1.5},
      {{0, 0, 70, 70}, "left", true, 1.25},
  };
  for (const Case& c : cases) {
    Rect r = ballWindowRect(c.ball, c.side, kBallSurface, c.isPetLayout, c.scale);
    EXPECT_EQ(r.width, std::llround(80 * c.scale));
    EXPECT_EQ(r.height, std::llround(120 * c.scale));
    Point centre = ballCenterIn(r, c.side, c.ball.width, c.isPetLayout, c.scale);
    EXPECT_EQ(centre.x, c.ball.x + c.ball.width / 2) << c.side << " " << c.scale;
    EXPECT_EQ(centre.y, c.ball.y + c.ball.height / 2) << c.side << " " << c.scale;
  }
  // The page draws the ball this far in from the surface's side it is laid out at.
  Rect right = ballWindowRect({1856, 653, 56, 56}, "right", kBallSurface, false, 1.0);
  EXPECT_EQ(right.x + right.width, 1856 + 56 + kSurfaceInset);
  Rect left = ballWindowRect({8, 400, 56, 56}, "left", kBallSurface, false, 1.0);
  EXPECT_EQ(left.x, 8 - kSurfaceInset);
  Rect pet = ballWindowRect({900, 960, 56, 56}, "right", kBallSurface, true, 1.0);
  EXPECT_EQ(pet.y + pet.height, 960 + 56 + kGroundGap) << "the cat stands on the surface's bottom";
}

}  // namespace
}  // namespace cvl::windows
