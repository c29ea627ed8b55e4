#pragma once
// Geometry of the floating ball: the screen list, the px rule, and the pure functions
// that turn the remembered ball position into a rectangle on the current screens and
// back. Nothing here keeps state or talks to the window host except `currentScreens`,
// which only reads the host's screen list.
//
// Coordinates are physical pixels of the virtual desktop; they can be negative on
// monitors left of or above the primary one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "settings/settings.h"

namespace cvl::host {
class Application;
}

namespace cvl::placement {

using cvl::Point;
using cvl::Rect;
using cvl::Size;

// One monitor: its whole rectangle, the part not covered by the task bar and docked
// tool bars, and its scale factor (1.0 at 100 %, 1.5 at 150 %).
struct Screen {
  std::string id;
  Rect bounds;
  Rect work_area;
  double scale = 1.0;
  bool is_primary = false;
  bool operator==(const Screen&) const = default;
};

// The name of a popup anchor ("ball", "last", "cursor").
using Anchor = std::string;

inline constexpr std::int64_t kBallSize = 56;      // logical px, square
inline constexpr std::int64_t kEdgeMargin = 8;     // logical px
inline constexpr std::int64_t kDockDistance = 56;  // logical px
inline constexpr double kDefaultPlace = 2.0 / 3.0;
inline constexpr std::string_view kDefaultSide = "right";

// The px rule: a length times a scale, rounded half away from zero.
std::int64_t Px(double length, double scale);
// A physical length back in logical (CSS) pixels, rounded half away from zero.
std::int64_t ToCss(double physical, double scale);
// Half of an integer length, truncating toward zero (85 gives 42).
inline std::int64_t Half(std::int64_t v) {
  return v / 2;
}
// Limits to at most `max`, then to at least `min`: on an empty range `min` wins.
std::int64_t Clamp(std::int64_t v, std::int64_t min, std::int64_t max);

// The host's screens, in the host's order, in physical pixels. Read anew for every
// placement decision; callers must not cache it.
std::vector<Screen> currentScreens(host::Application& app);

// The smallest and largest edge the ball may have. On a work area too small for the
// ball, max may not exceed min.
struct Range {
  std::int64_t min = 0, max = 0;
  bool operator==(const Range&) const = default;
};

// What a remembered position comes to on the current screens.
struct Resolved {
  settings::BallPosition position;
  Rect rect;
  Screen screen;
};

struct EdgeHidden {
  Rect rect;
  bool hidden = false;
};

// Every function below needs a non-empty screen list.

// The position in force, the ball rectangle and its screen. A position on a screen
// that is gone falls back to the default place on the primary screen.
Resolved Resolve(const std::optional<settings::BallPosition>& position,
                 const std::vector<Screen>& screens);
// The ball's place on the ground, for when the cat comes out or goes home.
Resolved ResolveGround(const std::optional<settings::BallPosition>& position, Rect current,
                       const std::vector<Screen>& screens);
// The docked or free position of a ball whose centre was dropped at `centre`.
settings::BallPosition PositionAt(Point centre, const std::vector<Screen>& screens);
// The ground position below `p` (the cat's centre).
settings::BallPosition GroundPositionAt(Point p, const std::vector<Screen>& screens);
// The half-hidden ball at a screen edge, or the same rectangle and false when another
// monitor continues that edge.
EdgeHidden EdgeHiddenRect(Rect ball, std::string_view side, const std::vector<Screen>& screens);

Rect ballRect(const settings::BallPosition& position, const Screen& s);
Range horizontalRange(const Screen& s);
Range verticalRange(const Screen& s);
bool hasNeighbor(std::string_view side, const std::vector<Screen>& screens, const Screen& s);
// The screen a point belongs to: the nearest by bounds, ties to the one listed first.
const Screen& screenAt(Point p, const std::vector<Screen>& screens);
// The first screen marked primary, else the first screen.
const Screen& primaryScreen(const std::vector<Screen>& screens);

}  // namespace cvl::placement
