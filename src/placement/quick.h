#pragma once
// Where the quick-entry window goes: next to the ball, where it was last, or on the
// screen of the mouse pointer; and its remembered place, relative to a work area.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "placement/placement.h"
#include "settings/settings.h"

namespace cvl::placement {

inline constexpr std::int64_t kQuickGap = 14;  // CSS px between the ball and the window

// `ref` is the rectangle the anchor refers to (the ball, the last window, or the pointer
// as a point at its top left); `size` is in CSS pixels. An anchor other than "ball",
// "last" and "cursor" is a programming fault and comes back as an error.
Result<Rect> QuickRect(const Anchor& anchor, Rect ref, Size size,
                       const std::vector<Screen>& screens);

// The screen of the rectangle's centre and the rectangle's place relative to that
// screen's work area, in CSS pixels: what is stored as the quick position.
settings::QuickPosition QuickPositionOf(Rect rect, const std::vector<Screen>& screens);

// The window at a stored place; nothing when there is none or its screen is gone.
std::optional<Rect> RememberedQuickRect(const std::optional<settings::QuickPosition>& position,
                                        Size size, const std::vector<Screen>& screens);

}  // namespace cvl::placement
