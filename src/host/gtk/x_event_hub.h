#pragma once
// One reader of the X events that arrive for the root window on GDK's connection:
// property changes (the work area, the active window) and, for a grab on the root,
// key presses. Each concern subscribes here instead of filtering on its own.
#include <gdk/gdk.h>

#include <functional>
#include <vector>

#include "host/gtk/ui_thread.h"

namespace cvl::host::gtk {

class XEventHub {
 public:
  // An X atom, as Xlib numbers them.
  using AtomId = unsigned long;
  using PropertyHandler = std::function<void(AtomId atom)>;

  // UI thread: selects property changes on the root window and starts reading.
  XEventHub();
  ~XEventHub();
  XEventHub(const XEventHub&) = delete;
  XEventHub& operator=(const XEventHub&) = delete;

  // UI thread. Handlers run there, in the order they were added, for each change of
  // a property of the root window.
  void OnRootProperty(PropertyHandler h) REQUIRES(ui_thread);
  // The atom of `name` on GDK's connection, interned once.
  static AtomId Atom(const char* name);

 private:
  static GdkFilterReturn Filter(GdkXEvent* xev, GdkEvent* event, gpointer self);
  std::vector<PropertyHandler> property_handlers_ GUARDED_BY(ui_thread);
};

}  // namespace cvl::host::gtk
