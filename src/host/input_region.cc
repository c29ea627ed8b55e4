/*
 * Turns shapes into whole-pixel rectangles by rounding edges outwards. InputRegionRects converts
 * rectangles itself and hands circles to AddCircle, which appends to the same list. Overlaps
 * between shapes stay unmerged, and unusable shapes are skipped.
 */
#include "host/input_region.h"

#include <algorithm>
#include <cmath>

namespace cvl::host {

namespace {

// No window is larger: what lies beyond is a broken shape, not a region.
constexpr double kLimit = 1 << 20;

// Keeps out NaN, infinity and huge values, for which the casts to int64 could be undefined.
bool Sane(double v) {
  return std::isfinite(v) && std::fabs(v) <= kLimit;
}

std::int64_t Floor(double v) {
  return static_cast<std::int64_t>(std::floor(v));
}
std::int64_t Ceil(double v) {
  return static_cast<std::int64_t>(std::ceil(v));
}

void AddCircle(const InputShape& c, std::vector<Rect>& out) {
  if (!(c.radius > 0) || !Sane(c.radius) || !Sane(c.x) || !Sane(c.y)) return;
  std::int64_t top = Floor(c.y - c.radius), bottom = Ceil(c.y + c.radius);
  Rect run{};
  bool open = false;
  for (std::int64_t row = top; row < bottom; ++row) {
    // The widest part of the circle within this row of pixels.
    double nearest = std::clamp(c.y, static_cast<double>(row), static_cast<double>(row + 1));
    // Zero for the centre's row. With c.y 5 and radius 3, row 2 has nearest 3 and dy -2, so half
    // becomes sqrt(5).
    double dy = nearest - c.y;
    double half = c.radius * c.radius - dy * dy;
    if (half <= 0) {
      if (open) out.push_back(run);
      open = false;
      continue;
    }
    half = std::sqrt(half);
    std::int64_t left = Floor(c.x - half), right = Ceil(c.x + half);
    // An open run always ends at the previous row, so equal left and width suffice to extend it.
    if (open && run.x == left && run.width == right - left) {
      ++run.height;
      continue;
    }
    if (open) out.push_back(run);
    run = {left, row, right - left, 1};
    open = true;
  }
  if (open) out.push_back(run);
}

}  // namespace

std::vector<Rect> InputRegionRects(const std::vector<InputShape>& shapes) {
  std::vector<Rect> out;
  for (const InputShape& s : shapes) {
    if (s.kind == InputShape::Kind::Circle) {
      AddCircle(s, out);
      continue;
    }
    if (!(s.width > 0) || !(s.height > 0) || !Sane(s.x) || !Sane(s.y) || !Sane(s.width) ||
        !Sane(s.height)) {
      continue;
    }
    // The far edge is rounded, not the width: x 0.5 and width 1 cover pixels 0 and 1.
    std::int64_t left = Floor(s.x), top = Floor(s.y);
    out.push_back({left, top, Ceil(s.x + s.width) - left, Ceil(s.y + s.height) - top});
  }
  return out;
}

}  // namespace cvl::host
