/*
 * Converts between a remembered ball position and its rectangle in physical pixels. Places are
 * kept as a screen id plus ratios along the range the ball's edge may take, so they still make
 * sense after the work area or scale changes. `along` turns a ratio into a coordinate and
 * `ratioOf` turns it back. `PositionAt` and `GroundPositionAt` make positions from a point;
 * `ResolveGround` chooses a ground position and leaves the rectangle to `Resolve`. The functions
 * share no state: each works on the screen list it is given.
 */
#include "placement/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/host.h"

namespace cvl::placement {

std::int64_t Px(double length, double scale) {
  return static_cast<std::int64_t>(std::llround(length * scale));
}

// Goes back from `Px` within rounding: 14 at scale 1.25 is 17.5 and becomes 18 physical, and 18 /
// 1.25 = 14.4 gives 14 again.
std::int64_t ToCss(double physical, double scale) {
  return static_cast<std::int64_t>(std::llround(physical / scale));
}

std::int64_t Clamp(std::int64_t v, std::int64_t min, std::int64_t max) {
  if (v > max) v = max;
  if (v < min) v = min;
  return v;
}

std::vector<Screen> currentScreens(host::Application& app) {
  std::vector<Screen> out;
  for (const host::Screen& h : app.Screens()) {
    // Filled by position, so the order must match the fields of `Screen`.
    out.push_back({h.id, h.physical_bounds, h.physical_work_area, h.scale, h.is_primary});
  }
  return out;
}

// The range is for the ball's left edge, so the ball's size comes off the far end as well as the
// margin. A work area 0 to 1920 at scale 1 gives 8 to 1856.
Range horizontalRange(const Screen& s) {
  const std::int64_t size = Px(kBallSize, s.scale), margin = Px(kEdgeMargin, s.scale);
  return {s.work_area.x + margin, s.work_area.x + s.work_area.width - margin - size};
}

Range verticalRange(const Screen& s) {
  const std::int64_t size = Px(kBallSize, s.scale), margin = Px(kEdgeMargin, s.scale);
  return {s.work_area.y + margin, s.work_area.y + s.work_area.height - margin - size};
}

const Screen& primaryScreen(const std::vector<Screen>& screens) {
  for (const Screen& s : screens)
    if (s.is_primary) return s;
  return screens.front();
}

// The result refers into `screens`, so the list must outlive it and stay unchanged while it is
// used.
const Screen& screenAt(Point p, const std::vector<Screen>& screens) {
  const Screen* best = &screens.front();
  double best_distance = std::numeric_limits<double>::max();
  for (const Screen& s : screens) {
    const Rect& b = s.bounds;
    // The right and bottom edges are outside (half-open), hence the + 1.
    const std::int64_t dx = std::max<std::int64_t>({0, b.x - p.x, p.x - (b.x + b.width) + 1});
    const std::int64_t dy = std::max<std::int64_t>({0, b.y - p.y, p.y - (b.y + b.height) + 1});
    const double distance = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    // The strict comparison keeps the earlier screen on a tie. Of two monitors side by side, x
    // 1920 is at distance 1 from the one covering 0 to 1920 and at 0 from the one starting there,
    // so the second wins.
    if (distance < best_distance) {
      best = &s;
      best_distance = distance;
    }
  }
  return *best;
}

namespace {

const Screen* findScreen(std::string_view id, const std::vector<Screen>& screens) {
  for (const Screen& s : screens)
    if (s.id == id) return &s;
  return nullptr;
}

// A place along a range. A stored ratio outside [0, 1] (a hand-edited settings file)
// would put the ball beyond the range, or past what an integer holds, so it is kept
// to the range's ends.
std::int64_t along(Range r, double ratio) {
  // An empty range has one place, its start; `ratioOf` answers 0 for it and so avoids dividing by
  // zero.
  if (r.min >= r.max) return r.min;
  // Written as a negation so that NaN, which fails every comparison, becomes 0 as well.
  if (!(ratio >= 0)) ratio = 0;
  if (ratio > 1) ratio = 1;
  // On the range 8 to 1856 a ratio of 2/3 gives 8 + 1232 = 1240.
  return r.min +
         static_cast<std::int64_t>(std::llround(ratio * static_cast<double>(r.max - r.min)));
}

// The inverse of `along`. The result lies in [0, 1] only if `v` lies in the range, so callers
// clamp first.
double ratioOf(std::int64_t v, Range r) {
  if (r.min >= r.max) return 0;
  return static_cast<double>(v - r.min) / static_cast<double>(r.max - r.min);
}

settings::BallPosition defaultGround(const Screen& primary) {
  settings::BallPosition p;
  p.screen_id = primary.id;
  p.x_ratio = kDefaultPlace;
  p.is_on_ground = true;
  return p;
}

}  // namespace

// On the ground only `x_ratio` counts. Otherwise `ratio` sets the height, and a side of "left" or
// "right" overrides the x taken from `x_ratio`; any other side leaves the ball free at that x.
Rect ballRect(const settings::BallPosition& position, const Screen& s) {
  const std::int64_t size = Px(kBallSize, s.scale);
  const Range h = horizontalRange(s);
  std::int64_t x = along(h, position.x_ratio);
  if (position.is_on_ground) {
    // The ground ball touches the bottom of the work area: no margin below it.
    return {x, s.work_area.y + s.work_area.height - size, size, size};
  }
  if (position.side == "left") {
    x = h.min;
  } else if (position.side == "right") {
    x = h.max;
  }
  const std::int64_t y = along(verticalRange(s), position.ratio);
  return {x, y, size, size};
}

Resolved Resolve(const std::optional<settings::BallPosition>& position,
                 const std::vector<Screen>& screens) {
  if (position) {
    if (const Screen* s = findScreen(position->screen_id, screens)) {
      // The screen is copied into the result, which therefore does not depend on the caller's
      // list.
      return {*position, ballRect(*position, *s), *s};
    }
  }
  const Screen& primary = primaryScreen(screens);
  settings::BallPosition p;
  // When the screen is gone, only whether the ball was on the ground carries over; the old ratios
  // and side are dropped.
  if (position && position->is_on_ground) {
    p = defaultGround(primary);
  } else {
    p.screen_id = primary.id;
    p.side = std::string(kDefaultSide);
    p.ratio = kDefaultPlace;
  }
  return {p, ballRect(p, primary), primary};
}

// Tries three sources in turn: the remembered position if its screen is still there, then the spot
// under the ball's present rectangle, then the default ground place on the primary screen.
Resolved ResolveGround(const std::optional<settings::BallPosition>& position, Rect current,
                       const std::vector<Screen>& screens) {
  if (position && findScreen(position->screen_id, screens)) {
    settings::BallPosition g;
    g.screen_id = position->screen_id;
    g.x_ratio = position->x_ratio;
    g.is_on_ground = true;
    // A docked ball's cat sits at that end of the ground.
    if (position->side == "left") {
      g.x_ratio = 0;
    } else if (position->side == "right") {
      g.x_ratio = 1;
    }
    return Resolve(g, screens);
  }
  const Resolved r = Resolve(position, screens);
  settings::BallPosition g = defaultGround(primaryScreen(screens));
  // A rectangle equal to the fallback says nothing about a place of its own, so the default ground
  // stands. A different one means the ball is elsewhere, and the ground below it is used.
  if (current != r.rect) {
    const Point centre{current.x + Half(current.width), current.y + Half(current.height)};
    for (const Screen& s : screens) {
      // `screenAt` would settle for the nearest screen; this test leaves a centre that is on no
      // screen to the default ground.
      if (s.bounds.Contains(centre)) {
        g = GroundPositionAt(centre, screens);
        break;
      }
    }
  }
  return Resolve(g, screens);
}

settings::BallPosition GroundPositionAt(Point p, const std::vector<Screen>& screens) {
  const Screen& s = screenAt(p, screens);
  const Range h = horizontalRange(s);
  const std::int64_t size = Px(kBallSize, s.scale);
  settings::BallPosition out;
  out.screen_id = s.id;
  out.is_on_ground = true;
  // `p` is a centre while the range is for left edges, hence the half size. With x 500, size 56
  // and range 8 to 1856 the left edge is 472 and the ratio 464 / 1848, about 0.25. The y of `p`
  // only helps choose the screen.
  out.x_ratio = ratioOf(Clamp(p.x - Half(size), h.min, h.max), h);
  return out;
}

settings::BallPosition PositionAt(Point centre, const std::vector<Screen>& screens) {
  const Screen& s = screenAt(centre, screens);
  const std::int64_t size = Px(kBallSize, s.scale);
  const std::int64_t half = Half(size);
  const Range h = horizontalRange(s), v = verticalRange(s);
  settings::BallPosition out;
  out.screen_id = s.id;
  out.ratio = ratioOf(Clamp(centre.y - half, v.min, v.max), v);
  // Clamping comes before the dock test, so a drop beyond the edge counts as distance 0 and docks.
  // On the range 8 to 1856 at scale 1, a left edge up to 64 docks left and one from 1800 docks
  // right.
  const std::int64_t left = Clamp(centre.x - half, h.min, h.max);
  const std::int64_t dock = Px(kDockDistance, s.scale);
  // Left is tested first: on a range narrower than two dock distances the ball docks left.
  if (dock >= left - h.min) {
    out.side = "left";
  } else if (dock >= h.max - left) {
    out.side = "right";
  } else {
    out.x_ratio = ratioOf(left, h);
  }
  return out;
}

// Any side other than "left" is taken as right.
bool hasNeighbor(std::string_view side, const std::vector<Screen>& screens, const Screen& s) {
  const bool left = side == "left";
  const std::int64_t edge = left ? s.bounds.x : s.bounds.x + s.bounds.width;
  for (const Screen& o : screens) {
    if (o.id == s.id) continue;
    const std::int64_t facing = left ? o.bounds.x + o.bounds.width : o.bounds.x;
    const bool overlaps =
        o.bounds.y < s.bounds.y + s.bounds.height && s.bounds.y < o.bounds.y + o.bounds.height;
    // The edges must meet exactly, and the vertical overlap is strict, so monitors that touch only
    // at a corner are not neighbours.
    if (facing == edge && overlaps) return true;
  }
  return false;
}

EdgeHidden EdgeHiddenRect(Rect ball, std::string_view side, const std::vector<Screen>& screens) {
  const Screen& s = screenAt({ball.x + Half(ball.width), ball.y + Half(ball.height)}, screens);
  // A ball never hides at an edge that another monitor continues.
  if (hasNeighbor(side, screens, s)) return {ball, false};
  // A docked ball sits one margin inside the work area, so the margin is added to reach the edge
  // before half the ball goes past it. At scale 1 a ball at x 8 moves by 28 + 8 to -28, leaving 28
  // of its 56 px in view.
  const std::int64_t shift = Half(ball.width) + Px(kEdgeMargin, s.scale);
  Rect out = ball;
  out.x += side == "left" ? -shift : shift;
  return {out, true};
}

}  // namespace cvl::placement
