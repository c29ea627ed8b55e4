/*
 * Reads shortcut text from left to right: modifiers come off the front at each "+", and what
 * follows the last one is the key. The first rule broken decides which error comes back.
 */
#include "settings/hotkey.h"

namespace cvl::settings {

Result<Hotkey> ParseHotkey(std::string_view text) {
  static constexpr std::string_view kModifiers[] = {"Ctrl", "Alt", "Shift", "Win"};
  Hotkey hk;
  int last = -1;
  std::string_view rest = text;
  for (;;) {
    size_t plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view part = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    int idx = -1;
    for (int i = 0; i < 4; ++i)
      if (part == kModifiers[i]) idx = i;
    // An unknown word leaves idx at -1 and last starts there, so one test refuses unknown,
    // repeated and misplaced modifiers: "Shift+Ctrl+A" fails at Ctrl, 0 <= 2.
    if (idx <= last) return Error(std::string(kHotkeyModifierError));
    last = idx;
    bool* flags[] = {&hk.ctrl, &hk.alt, &hk.shift, &hk.win};
    *flags[idx] = true;
  }
  if (!hk.ctrl && !hk.alt) return Error(std::string(kHotkeyNeedsCtrlOrAlt));
  std::string_view key = rest;
  bool ok = false;
  if (key.size() == 1) {
    ok = (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
  } else if ((key.size() == 2 || key.size() == 3) && key[0] == 'F') {
    std::string_view num = key.substr(1);
    if (num[0] != '0') {
      int n = 0;
      bool digits = true;
      for (char c : num) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + (c - '0');
      }
      // "F11" gives 11 and passes, "F12" gives 12 and fails; "F05" was stopped by the zero test.
      ok = digits && n >= 1 && n <= 11;
    }
  }
  if (!ok) return Error(std::string(kHotkeyKeyError));
  hk.key.assign(key);
  if (hk.alt && !hk.ctrl && !hk.shift && !hk.win && hk.key == "F4")
    return Error(std::string(kHotkeyCloseWindow));
  return hk;
}

}  // namespace cvl::settings
