/*
 * Bounds reported hit shapes to a surface and converts between the ball's rectangle and that of
 * the window around it. SanitiseHits yields the shapes that isPointInHit and LayoutSideOf take,
 * and a side such as the latter returns picks the horizontal anchor in both conversions. Surface
 * sizes are multiplied by the scale here, while rectangles already include it.
 */
#include "windows/ball/geometry.h"

#include <algorithm>
#include <cmath>

#include "placement/placement.h"

namespace cvl::windows {

using bridge::protocol::Hit;
using host::InputShape;

std::vector<InputShape> SanitiseHits(const std::vector<Hit>& hits, Size surface) {
  // A side of zero or less counts as 1, which keeps the upper bound of each clamp above 0.
  const double w = static_cast<double>(std::max<std::int64_t>(surface.width, 1));
  const double h = static_cast<double>(std::max<std::int64_t>(surface.height, 1));
  std::vector<InputShape> out;
  for (const Hit& hit : hits) {
    if (out.size() == kMaxHits) break;
    if (!std::isfinite(hit.x) || !std::isfinite(hit.y)) continue;
    InputShape b;
    if (hit.shape == "circle") {
      if (!std::isfinite(hit.r) || !(hit.r > 0)) continue;
      b.kind = InputShape::Kind::Circle;
      b.x = std::clamp(hit.x, 0.0, w);
      b.y = std::clamp(hit.y, 0.0, h);
      b.radius = std::min(hit.r, std::max(w, h));
    } else if (hit.shape == "rect") {
      if (!std::isfinite(hit.width) || !std::isfinite(hit.height)) continue;
      double left = std::clamp(hit.x, 0.0, w), top = std::clamp(hit.y, 0.0, h);
      // Edges are clamped, not the size: x -10 with width 30 becomes 0 to 20. A rectangle wholly
      // outside collapses and is dropped.
      double right = std::clamp(hit.x + hit.width, 0.0, w);
      double bottom = std::clamp(hit.y + hit.height, 0.0, h);
      if (!(right > left) || !(bottom > top)) continue;
      b.kind = InputShape::Kind::Rect;
      b.x = left;
      b.y = top;
      b.width = right - left;
      b.height = bottom - top;
    } else {
      continue;
    }
    out.push_back(b);
  }
  return out;
}

bool isPointInHit(const InputShape& hit, double px, double py) {
  if (hit.kind == InputShape::Kind::Rect) {
    return hit.x <= px && px < hit.x + hit.width && hit.y <= py && py < hit.y + hit.height;
  }
  double dx = px - hit.x, dy = py - hit.y;
  return dx * dx + dy * dy <= hit.radius * hit.radius;
}

// Only the first hit decides: on a surface 100 wide, a centre at 30 gives "left", and one at
// exactly 50 gives "right".
std::string LayoutSideOf(const std::vector<InputShape>& hits, Size surface) {
  if (hits.empty()) return {};
  const InputShape& first = hits.front();
  double centre = first.x + (first.kind == InputShape::Kind::Rect ? first.width / 2 : 0.0);
  return static_cast<double>(surface.width) > 2 * centre ? "left" : "right";
}

Rect ballWindowRect(Rect ball, std::string_view layoutSide, Size surface, bool isPetLayout,
                    double scale) {
  const std::int64_t width = std::llround(static_cast<double>(surface.width) * scale);
  const std::int64_t height = std::llround(static_cast<double>(surface.height) * scale);
  const std::int64_t inset = placement::Px(kSurfaceInset, scale);
  Rect r{0, 0, width, height};
  // Any side but "right", the empty one included, anchors at the left.
  r.x = layoutSide == "right" ? ball.x + ball.width + inset - width : ball.x - inset;
  if (isPetLayout) {
    r.y = ball.y + ball.height + placement::Px(kGroundGap, scale) - height;
  } else {
    r.y = ball.y + placement::Half(ball.height) - placement::Half(height);
  }
  return r;
}

// Undoes ballWindowRect when side, layout and scale are the same. In the pet layout the width also
// stands in for the height, so the result is exact only for a square ball.
Point ballCenterIn(Rect window, std::string_view layoutSide, std::int64_t ballWidth,
                   bool isPetLayout, double scale) {
  const std::int64_t inset = placement::Px(kSurfaceInset, scale);
  const std::int64_t half = placement::Half(ballWidth);
  Point c;
  c.x = layoutSide == "right" ? window.x + window.width + half - inset - ballWidth
                              : window.x + inset + half;
  if (isPetLayout) {
    c.y = window.y + window.height + half - placement::Px(kGroundGap, scale) - ballWidth;
  } else {
    c.y = window.y + placement::Half(window.height);
  }
  return c;
}

}  // namespace cvl::windows
