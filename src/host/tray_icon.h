#pragma once
// The program's icon in the desktop's tray (notification area, status notifier).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

struct TrayIconOptions {
  std::string tooltip;  // plain text; lines separated by "\n"
  // Each click, on a task of its own (never the UI thread).
  std::function<void(const TrayClick&)> on_click;
  // Told with the new answer of Available() (true: a tray shows the icon now) each
  // time it changes after Show, on a task of its own (never the UI thread). Many
  // desktops have no tray at all, or lose it while a panel restarts.
  std::function<void(bool available)> on_available;
};

// The icon is the program's own; the shell draws its menu itself, so the host
// attaches no native menu.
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
  // Takes the icon away; nothing to take away is no error.
  virtual void Remove() = 0;
};

}  // namespace cvl::host
