#pragma once
// System-wide keyboard shortcuts: a key combination that reaches this program
// whichever program has the keyboard.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::host {

struct ShortcutPress {
  std::string accelerator;  // as registered
  // The desktop's time stamp of the key press (0: none). A window brought forward for
  // the press hands it to the window manager, whose focus-stealing prevention
  // otherwise keeps the window behind the user's program.
  std::uint64_t user_time = 0;
};

// Accelerators name the modifiers in the fixed order "Ctrl", "Alt", "Shift", "Super",
// then the key, joined by "+": "Ctrl+Alt+J", "Alt+Super+K", "Ctrl+Shift+F5".
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Ok when this desktop lets a program take system-wide shortcuts; otherwise the
  // reason.
  virtual Status Available() = 0;
  // Makes `accelerator` system-wide. Registration happens on the UI thread before this
  // returns: a desktop that delivers key events on the connection the UI thread reads
  // (GDK's X connection under X11) must take the keys there, and a refusal by the
  // display (another program holds the combination) is known only once it answered.
  // So this waits for the UI thread; calling it from there runs it at once. An error
  // when the text is not an accelerator, when it is already registered in this
  // process, or when the desktop refuses it (usually another program holds it).
  // Each press runs `on_press` on a task of its own (never the UI thread); a key held
  // down is one press.
  virtual Status Register(std::string_view accelerator,
                          std::function<void(const ShortcutPress&)> on_press) = 0;
  // Withdraws the shortcut (also on the UI thread, waiting for it). An error when it
  // was not registered. Whatever is registered is withdrawn when the application ends.
  virtual Status Unregister(std::string_view accelerator) = 0;
};

}  // namespace cvl::host
