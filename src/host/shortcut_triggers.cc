/*
 * Parses shortcut text into modifier bits and a lower-case key, the common form behind both public
 * functions. One writes that form out in the portal's spelling, modifiers in a fixed order; the
 * other parses two texts and compares the results, so order, case and modifier synonyms no longer
 * matter.
 */
#include "host/shortcut_triggers.h"

#include <cctype>
#include <optional>
#include <vector>

namespace cvl::host {

namespace {

// One bit each, so order and repeats vanish when they are combined: "Ctrl+Alt" and "Alt+Ctrl" both
// give 3.
enum : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kLogo = 8 };

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<unsigned> modifierOf(std::string_view name) {
  std::string n = lower(name);
  if (n == "ctrl" || n == "control" || n == "primary") return kCtrl;
  if (n == "alt" || n == "mod1") return kAlt;
  if (n == "shift") return kShift;
  if (n == "super" || n == "logo" || n == "meta" || n == "win" || n == "mod4") return kLogo;
  return std::nullopt;
}

struct combo {
  unsigned modifiers = 0;
  std::string key;  // lower case
  bool operator==(const combo&) const = default;
};

// Splits at "+" and at the angle brackets of "<Control><Alt>j"; the last part is the
// key, every other part a modifier.
std::optional<combo> readCombo(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '+' || c == '<' || c == '>') {
      // Empty parts are dropped: the "><" in "<Control><Alt>j" adds nothing between "Control" and
      // "Alt".
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  // A key alone is refused, and so is "Ctrl+", which leaves a single part.
  if (parts.size() < 2) return std::nullopt;
  combo out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::optional<unsigned> m = modifierOf(parts[i]);
    if (!m) return std::nullopt;
    out.modifiers |= *m;
  }
  out.key = lower(parts.back());
  return out;
}

}  // namespace

Result<std::string> PortalTrigger(std::string_view accelerator) {
  std::optional<combo> c = readCombo(accelerator);
  if (!c || c->modifiers == 0) return Error("快捷键写法不对：" + std::string(accelerator));
  std::string out;
  if (c->modifiers & kCtrl) out += "CTRL+";
  if (c->modifiers & kAlt) out += "ALT+";
  if (c->modifiers & kShift) out += "SHIFT+";
  if (c->modifiers & kLogo) out += "LOGO+";
  // Keysym names: small letters for letter keys, "F5" as it is written.
  std::string key = c->key.size() == 1 ? c->key : std::string(1, 'F') + c->key.substr(1);
  return out + key;
}

bool IsSameTrigger(std::string_view accelerator, std::string_view reported) {
  std::optional<combo> want = readCombo(accelerator);
  std::optional<combo> got = readCombo(reported);
  // Both must parse first; comparing the optionals directly would call two unreadable texts equal.
  return want && got && *want == *got;
}

}  // namespace cvl::host
