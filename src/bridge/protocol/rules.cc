/*
 * Stateless checks on window names, site paths, text lengths and hit areas. Each answers with a
 * plain value and no reason, so callers choose the error to report.
 */
#include "bridge/protocol/rules.h"

#include <cmath>

#include "base/utf8.h"

namespace cvl::bridge::protocol {

// Extra gives "extra" without a number, which WindowOf does not accept back.
std::string_view WindowName(Window w) {
  switch (w) {
    case Window::Main:
      return "main";
    case Window::Ball:
      return "ball";
    case Window::Quick:
      return "quick";
    case Window::Extra:
      return "extra";
  }
  return "";
}

std::optional<Window> WindowOf(std::string_view name) {
  if (name == "main") return Window::Main;
  if (name == "ball") return Window::Ball;
  if (name == "quick") return Window::Quick;
  constexpr std::string_view kExtra = "extra-";
  if (name.substr(0, kExtra.size()) != kExtra) return std::nullopt;
  std::string_view n = name.substr(kExtra.size());
  // At most 18 digits, so the number fits in 64 bits, and no leading zero, so each window has one
  // spelling: "extra-3" passes, "extra-03" and "extra-0" do not.
  if (n.empty() || n[0] == '0' || n.size() > 18) return std::nullopt;
  for (char c : n)
    if (c < '0' || c > '9') return std::nullopt;
  return Window::Extra;
}

bool IsSitePath(std::string_view path) {
  if (path.empty() || path.size() > 512 || path[0] != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '/':
      case '?':
      case '=':
      case '&':
      case '%':
      case '#':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  // Only the part before ? or # is split into segments, so "/a?x=/../b" passes, while "/a/../b"
  // does not.
  std::string_view rest = path.substr(0, path.find('?'));
  rest = rest.substr(0, rest.find('#'));
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view seg =
        rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    // Lowered and with "%2e" read as a dot, a segment must not climb out.
    std::string norm;
    // "/a/%2E./b" has the segment "%2E.", which becomes ".." and is refused.
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
          (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        norm += '.';
        i += 2;
      } else {
        norm += seg[i];
      }
    }
    if (norm == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool isRuneLenWithin(std::string_view text, std::size_t min, std::size_t max) {
  // Checked first, since a code point count means little for broken UTF-8.
  if (!utf8::IsValid(text)) return false;
  std::size_t n = utf8::RuneCount(text);
  return n >= min && n <= max;
}

bool isHitInside(const Hit& hit, double w, double h) {
  if (hit.shape == "rect") {
    // A rect must have r = 0, so a card with a corner radius fails if passed unchanged. Touching
    // the edge counts as inside: x = 10, width = 90 fits w = 100.
    return hit.r == 0 && hit.width > 0 && hit.height > 0 && hit.x >= 0 && hit.y >= 0 &&
           hit.x + hit.width <= w && hit.y + hit.height <= h;
  }
  if (hit.shape == "circle") {
    return hit.r > 0 && hit.width == 0 && hit.height == 0 && hit.x - hit.r >= 0 &&
           hit.y - hit.r >= 0 && hit.x + hit.r <= w && hit.y + hit.r <= h;
  }
  return false;
}

}  // namespace cvl::bridge::protocol
