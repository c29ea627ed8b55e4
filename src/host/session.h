#pragma once
// What kind of graphical session the shell was started in. The shell speaks X11 only;
// in a Wayland session it runs through XWayland, where keys, idle time, full-screen
// state and the pointer of native Wayland windows are hidden from X clients, so the
// services that depend on them look elsewhere or say what they cannot see.
#include <functional>
#include <optional>
#include <string>

namespace cvl::host {

struct SessionFacts {
  bool is_wayland = false;
  std::string wayland_display;  // WAYLAND_DISPLAY, may be empty in a Wayland session
  std::string session_type;     // XDG_SESSION_TYPE as given
  std::string x_display;        // DISPLAY: where XWayland (or the X server) listens
};

// Reads the facts through `env` (getenv's contract: null when unset). A session is
// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland".
SessionFacts ReadSession(const std::function<const char*(const char*)>& env);

// Why no X display can be reached, in words for the person who started the shell;
// nothing when DISPLAY names one (whether it answers is for the toolkit to find).
std::optional<std::string> MissingXDisplay(const SessionFacts& s);

}  // namespace cvl::host
