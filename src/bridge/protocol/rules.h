#pragma once
// Validators shared by the command table and by other components: window names,
// in-site paths, text lengths and hit areas. The shortcut grammar is settings/hotkey.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::bridge::protocol {

// The kind of a bridge window.
enum class Window : std::uint8_t { Main = 1, Ball = 2, Quick = 4, Extra = 8 };

std::string_view WindowName(Window w);

// The kind of a concrete window name ("main", "ball", "quick", "extra-<n>"), or
// nothing when the name is no bridge window.
std::optional<Window> WindowOf(std::string_view name);

// The one rule for in-site paths coming from pages, notifications and relaunch intents.
bool IsSitePath(std::string_view path);

// Valid UTF-8 holding from min to max code points, both inclusive.
bool isRuneLenWithin(std::string_view text, std::size_t min, std::size_t max);

struct Hit {
  std::string shape;
  double x = 0, y = 0, r = 0, width = 0, height = 0;
};

// Whether one hit area lies inside a surface of w × h.
bool isHitInside(const Hit& hit, double w, double h);

}  // namespace cvl::bridge::protocol
