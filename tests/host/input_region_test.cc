#include "host/input_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cvl::host {
namespace {

bool Covers(const std::vector<Rect>& rects, std::int64_t x, std::int64_t y) {
  for (const Rect& r : rects) {
    if (r.Contains({x, y})) return true;
  }
  return false;
}

InputShape Circle(double x, double y, double r) {
  InputShape s;
  s.kind = InputShape::Kind::Circle;
  s.x = x;
  s.y = y;
  s.radius = r;
  return s;
}

InputShape Box(double x, double y, double w, double h) {
  InputShape s;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  return s;
}

TEST(InputRegion, RectsCoverEveryPixelTheyTouch) {
  auto rects = InputRegionRects({Box(10.5, 20.25, 4, 3)});
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (Rect{10, 20, 5, 4}));
  EXPECT_EQ(InputRegionRects({Box(0, 0, 8, 8)}), (std::vector<Rect>{{0, 0, 8, 8}}));
}

TEST(InputRegion, CircleCoversItsDiscAndNotTheCornersOfItsBox) {
  // The ball: a circle of radius 28 centred in a 56 square.
  auto rects = InputRegionRects({Circle(28, 28, 28)});
  // Every pixel whose centre lies inside the disc is covered.
  for (int y = 0; y < 56; ++y) {
    for (int x = 0; x < 56; ++x) {
      double dx = x + 0.5 - 28, dy = y + 0.5 - 28;
      if (dx * dx + dy * dy <= 28.0 * 28.0) {
        ASSERT_TRUE(Covers(rects, x, y)) << x << "," << y;
      }
    }
  }
  // Nothing clearly outside it: the box's corners and beyond the box.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {55, 0}, {0, 55}, {55, 55}, {4, 4}}) {
    EXPECT_FALSE(Covers(rects, x, y)) << x << "," << y;
  }
  EXPECT_FALSE(Covers(rects, 28, -1));
  EXPECT_FALSE(Covers(rects, 56, 28));
  // Rows of equal width are merged: far fewer rectangles than rows.
  EXPECT_LT(rects.size(), 56u);
  EXPECT_GT(rects.size(), 4u);
}

TEST(InputRegion, ShapesWithoutAreaOrWithBrokenNumbersAddNothing) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(InputRegionRects({Box(0, 0, 0, 5), Box(0, 0, 5, -1), Circle(3, 3, 0),
                                Circle(3, 3, -2), Box(nan, 0, 4, 4), Box(0, 0, inf, 4),
                                Circle(0, 0, inf), Circle(1e12, 0, 3)})
                  .empty());
  // The union of several shapes keeps each.
  auto both = InputRegionRects({Box(0, 0, 2, 2), Circle(50, 50, 1)});
  EXPECT_TRUE(Covers(both, 1, 1));
  EXPECT_TRUE(Covers(both, 50, 50));
  EXPECT_FALSE(Covers(both, 25, 25));
}

}  // namespace
}  // namespace cvl::host
