#pragma once
// System-wide shortcuts on X11: passive key grabs on the root window, on GDK's own
// connection (its events are read there, by the X event hub).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "host/global_shortcuts.h"
#include "host/gtk/ui_thread.h"
#include "host/gtk/x_event_hub.h"

namespace cvl::host::gtk {

class XShortcuts final : public GlobalShortcuts {
 public:
  // UI thread. `run_on_ui` waits for the UI thread (or runs at once on it); presses are
  // told on tasks of `tasks`.
  XShortcuts(XEventHub& hub, Executor& tasks, std::function<void(Task)> run_on_ui);
  ~XShortcuts() override;

  Status Available() override;
  Status Register(std::string_view accelerator,
                  std::function<void(const ShortcutPress&)> on_press) override;
  Status Unregister(std::string_view accelerator) override;

 private:
  struct Combo {
    unsigned keycode = 0;
    unsigned modifiers = 0;
    bool operator==(const Combo&) const = default;
  };
  struct Grab {
    unsigned long keysym = 0;
    unsigned modifiers = 0;
    Combo combo;                  // as grabbed now
    std::vector<unsigned> locks;  // the lock-modifier variants grabbed with it
    std::function<void(const ShortcutPress&)> on_press;
    bool down = false;  // pressed and not let go: later presses are auto-repeat
  };
  Status grab(Grab& g) REQUIRES(ui_thread);
  void ungrab(const Grab& g) REQUIRES(ui_thread);
  bool onKey(const XEventHub::Key& key) REQUIRES(ui_thread);
  void onMapping() REQUIRES(ui_thread);
  // Every combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock and any
  // other lock the modifier map binds), the empty one first.
  std::vector<unsigned> lockVariants() REQUIRES(ui_thread);

  Executor& tasks_;
  const std::function<void(Task)> run_on_ui_;
  std::map<std::string, Grab, std::less<>> grabs_ GUARDED_BY(ui_thread);
  unsigned lock_mask_ GUARDED_BY(ui_thread) = 0;
};

}  // namespace cvl::host::gtk
