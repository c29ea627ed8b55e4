#pragma once
// The program's icon in the desktop's tray (notification area, status notifier).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "base/result.h"

namespace cvl::host {

struct TrayClick {
  enum class Button { Primary, Secondary };
  Button button = Button::Primary;
  // Where the desktop says the click happened, in physical pixels; absent when it
  // does not say (read the pointer then).
  std::optional<Point> at;
};

// One entry of the icon's menu as the desktop draws it. Many trays never ask the
// program to open a menu: they read the item's menu and draw it themselves.
struct TrayMenuEntry {
  std::string label;
  bool is_separator = false;  // a line; the other fields are ignored
  bool is_toggle = false;     // drawn with a check box, ticked or not
  bool is_checked = false;
  bool is_disabled = false;

  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayIconOptions {
  std::string tooltip;  // plain text; lines separated by "\n"
  // Each click, on a task of its own (never the UI thread).
  std::function<void(const TrayClick&)> on_click;
  // Told with the new answer of Available() (true: a tray shows the icon now) each
  // time it changes after Show, on a task of its own (never the UI thread). Many
  // desktops have no tray at all, or lose it while a panel restarts.
  std::function<void(bool available)> on_available;
  // The desktop is about to draw the icon's menu: the program hands the entries for
  // the state of now with SetMenu. On a task of its own (never the UI thread).
  std::function<void()> on_menu_opening;
  // An entry of the desktop-drawn menu was chosen: its place in the list of the
  // SetMenu call that returned `revision`. On a task of its own (never the UI thread).
  std::function<void(std::uint64_t revision, std::size_t index)> on_menu_chosen;
};

// The icon is the program's own. Its menu has two forms: where the desktop asks the
// program to open it (a click reported with TrayClick), the shell draws it itself;
// where the desktop draws menus of its own, the host offers it the entries of SetMenu.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Ok when this desktop shows tray icons now; otherwise the reason. An icon shown
  // while the desktop has no tray appears when one starts. Cheap, and safe on any
  // thread: a window's close asks it.
  virtual Status Available() = 0;
  // Puts the icon in the tray, or keeps it ready for a tray that comes later. Once
  // per process: a second call fails.
  virtual Status Show(TrayIconOptions options) = 0;
  // The tray hears of it only when the text differs from the one it has.
  virtual Status SetTooltip(std::string_view text) = 0;
  // The entries of the desktop-drawn menu; the desktop hears of them only when they
  // differ from the ones it has. Returns the list's revision, which grows with every
  // change and stays when nothing changed: a choice reports the revision it was made
  // in, so a choice in a list that has changed since can be told apart.
  virtual Result<std::uint64_t> SetMenu(std::vector<TrayMenuEntry> entries) = 0;
  // Takes the icon away; nothing to take away is no error.
  virtual void Remove() = 0;
};

}  // namespace cvl::host
