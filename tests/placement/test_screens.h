#pragma once
#include <string>

#include "placement/placement.h"

namespace cvl::placement::testing {

// A screen of w×h physical pixels at (x, y); the work area leaves `taskbar` pixels at
// the bottom.
inline Screen MakeScreen(std::string id, std::int64_t x, std::int64_t y, std::int64_t w,
                         std::int64_t h, double scale = 1.0, bool primary = false,
                         std::int64_t taskbar = 40) {
  return {std::move(id), {x, y, w, h}, {x, y, w, h - taskbar}, scale, primary};
}

// The primary 1920×1080 screen at 100 %, work area {0, 0, 1920, 1040}.
inline Screen Primary() {
  return MakeScreen("A", 0, 0, 1920, 1080, 1.0, true);
}
// A 2880×1620 screen at 150 % left of the primary (negative X), work area 1560 high.
inline Screen LeftHiDpi() {
  return MakeScreen("B", -2880, 0, 2880, 1620, 1.5, false, 60);
}
// A 1920×1080 screen right of the primary.
inline Screen Right() {
  return MakeScreen("C", 1920, 0, 1920, 1080);
}

}  // namespace cvl::placement::testing
