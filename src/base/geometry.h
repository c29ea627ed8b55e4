#pragma once
#include <cstdint>

namespace cvl {

// A point in pixels of the virtual desktop; coordinates may be negative.
struct Point {
  std::int64_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::int64_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Top-left corner and size. A point lies inside when x <= p.x < x + width and
// y <= p.y < y + height.
struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool Contains(Point p) const {
    return x <= p.x && p.x < x + width && y <= p.y && p.y < y + height;
  }
};

}  // namespace cvl
