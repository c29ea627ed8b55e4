#pragma once
// Cards of a fixed content size: the tip in the bottom-right corner of the work area,
// the update dialog in its centre, each with the transparent popup margin around it;
// a window larger than the work area is cut to it.
#include <cstdint>
#include <vector>

#include "placement/placement.h"

namespace cvl::placement {

struct CardPlacement {
  Rect window;
  Point offset;  // where the card sits inside the window, CSS pixels
  bool operator==(const CardPlacement&) const = default;
};

// The tip window on the screen of `at`: its bottom-right corner at the work area's.
CardPlacement TipRect(Point at, std::int64_t width, std::int64_t height,
                      const std::vector<Screen>& screens);
// The update dialog, centred in the work area of the screen of `at`.
CardPlacement DialogRect(Point at, std::int64_t width, std::int64_t height,
                         const std::vector<Screen>& screens);

}  // namespace cvl::placement
