#pragma once
// The ball's geometry, pure: the page's clickable shapes as the ball keeps them, and
// the window rectangle that puts the page's ball drawing on the ball's square (and
// back). Nothing here reads a window or a screen.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "bridge/protocol/rules.h"
#include "host/host.h"

namespace cvl::windows {

// The page's drawing surface at creation, logical px.
inline constexpr Size kBallSurface{80, 120};
// Where the page draws the ball within its surface: this far from the surface's side,
// and in pet layout this far above the surface's bottom, logical px.
inline constexpr std::int64_t kSurfaceInset = 12;
inline constexpr std::int64_t kGroundGap = 2;
// More hit shapes than this are not a ball page's; the rest are ignored.
inline constexpr std::size_t kMaxHits = 16;

// The page's shapes as the ball keeps them and gives them to the window as its input
// region (logical px from the surface's top-left corner): at most kMaxHits, unknown
// shapes and non-finite or empty ones dropped, each cut to the surface (a circle's
// radius to the surface's larger side). Bounded work whatever the page sent.
std::vector<host::InputShape> SanitiseHits(const std::vector<bridge::protocol::Hit>& hits,
                                           Size surface);
// Whether a local point (logical px) lies in a shape: a rect is half-open, a circle
// includes its rim. The pointer tick asks this without allocating.
bool isPointInHit(const host::InputShape& hit, double px, double py);
// The side at which the page draws its ball: "left" when the first shape's centre is
// in the surface's left half, else "right"; empty without shapes.
std::string LayoutSideOf(const std::vector<host::InputShape>& hits, Size surface);

// The window rectangle that puts the page's ball drawing on `ball`.
Rect ballWindowRect(Rect ball, std::string_view layoutSide, Size surface, bool isPetLayout,
                    double scale);
// The inverse: the ball's centre inside a window rectangle.
Point ballCenterIn(Rect window, std::string_view layoutSide, std::int64_t ballWidth,
                   bool isPetLayout, double scale);

}  // namespace cvl::windows
