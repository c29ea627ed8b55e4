#pragma once
// The shortcut grammar: modifiers in the fixed order Ctrl, Alt, Shift, Win, joined by
// "+", then one key (A–Z, 0–9 or F1–F11), as settings and pages spell a shortcut.
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::settings {

struct Hotkey {
  bool ctrl = false, alt = false, shift = false, win = false;
  std::string key;
  bool operator==(const Hotkey&) const = default;
};

inline constexpr std::string_view kHotkeyModifierError = "修饰键写错或顺序不对";
inline constexpr std::string_view kHotkeyNeedsCtrlOrAlt = "至少要有 Ctrl 或 Alt";
inline constexpr std::string_view kHotkeyKeyError = "键只能是 A–Z、0–9 或 F1–F11";
inline constexpr std::string_view kHotkeyCloseWindow = "这是系统用来关窗口的组合";

Result<Hotkey> ParseHotkey(std::string_view text);

}  // namespace cvl::settings
