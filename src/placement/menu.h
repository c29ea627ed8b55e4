#pragma once
// Where the shell's popups go: the popup beside its anchor, inside the work area.
// Pages measure in CSS pixels; the window rectangles are physical pixels.
#include <cstdint>
#include <vector>

#include "placement/placement.h"

namespace cvl::placement {

inline constexpr std::int64_t kWorkAreaMargin = 12;  // CSS px
inline constexpr std::int64_t kPopupMargin = 20;     // CSS px, transparent, carries the shadow

// Cuts the size to the work area less both margins, then moves the rectangle so that
// it lies at least the margin inside every edge of the work area.
Rect fitInWorkArea(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                   const Screen& screen);

// Cuts a popup window to the work area of its screen. The transparent margin around the
// content may reach past an edge (content kept 12 px in, margin 20 px wide); the window
// then ends at that edge and the content keeps its place. A window that covers a panel
// or sits off the screen is a window the user cannot use, and the desktop may push it
// back on its own.
Rect clipToWorkArea(Rect window, const Screen& screen);

// The menu window and where its panels sit inside it (CSS pixels).
struct MenuPlacement {
  Rect window;
  std::int64_t main_x = 0, main_y = 0, sub_x = 0, sub_y = 0;
  bool operator==(const MenuPlacement&) const = default;
};

// The menu opens to the right of and below `at` and flips left or up where it does not
// fit. The window lies wholly inside the work area. Sizes are the page's measurements in CSS pixels; a sub width or height below 1
// means no submenu.
MenuPlacement MenuRect(Point at, std::int64_t mainWidth, std::int64_t mainHeight,
                       std::int64_t subWidth, std::int64_t subHeight, std::int64_t subTop,
                       const std::vector<Screen>& screens);

}  // namespace cvl::placement
