/*
 * Takes the session's facts from the environment through a lookup the caller supplies, then judges
 * from those facts alone whether an X display is named.
 */
#include "host/session.h"

namespace cvl::host {

SessionFacts ReadSession(const std::function<const char*(const char*)>& env) {
  auto read = [&env](const char* name) {
    // An unset variable becomes an empty string here, since building a std::string from null is
    // undefined; unset and set-but-empty therefore look the same afterwards.
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
  };
  SessionFacts s;
  s.wayland_display = read("WAYLAND_DISPLAY");
  s.session_type = read("XDG_SESSION_TYPE");
  s.x_display = read("DISPLAY");
  s.is_wayland = !s.wayland_display.empty() || s.session_type == "wayland";
  return s;
}

std::optional<std::string> MissingXDisplay(const SessionFacts& s) {
  if (!s.x_display.empty()) return std::nullopt;
  if (s.is_wayland) {
    return "这是 Wayland 会话，但没有 X 显示（DISPLAY 没有设置）：桌面版要经 XWayland "
           "运行，请装上并打开 XWayland";
  }
  return std::string("没有 X 显示（DISPLAY 没有设置）：桌面版要在 X11 或带 XWayland 的 Wayland "
                     "会话里运行");
}

}  // namespace cvl::host
