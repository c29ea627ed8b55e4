#pragma once
// One reader of the X events that arrive for the root window on GDK's connection:
// property changes (the work area, the active window), for a grab on the root, key
// presses, and the pointer's raw motion anywhere on the display. Each concern subscribes here
// instead of filtering on its own.
#include <gdk/gdk.h>

#include <functional>
#include <unordered_set>
#include <vector>

#include "host/gtk/ui_thread.h"

namespace cvl::host::gtk {

class XEventHub {
 public:
  // An X atom, as Xlib numbers them.
  using AtomId = unsigned long;
  using PropertyHandler = std::function<void(AtomId atom)>;
  // A key pressed or let go while a grab on the root window holds it.
  struct Key {
    bool press = false;
    unsigned keycode = 0;
    unsigned state = 0;      // the modifier and button masks at the time
    unsigned long time = 0;  // the X server's time stamp
  };
  // Answers true when the key was its own (nobody else sees it then).
  using KeyHandler = std::function<bool(const Key& key)>;

  // UI thread: selects property changes on the root window and starts reading.
  XEventHub();
  ~XEventHub();
  XEventHub(const XEventHub&) = delete;
  XEventHub& operator=(const XEventHub&) = delete;

  // UI thread. Handlers run there, in the order they were added, for each change of
  // a property of the root window.
  void OnRootProperty(PropertyHandler h) REQUIRES(ui_thread);
  // UI thread. For key presses and releases delivered to the root window (a passive
  // grab there); auto-repeat comes as presses without releases between them.
  void OnRootKey(KeyHandler h) REQUIRES(ui_thread);
  // UI thread. Told when the keyboard mapping may have changed (core or XKB
  // notification); storms of identical notifications are the handler's to compare.
  void OnKeyboardMapping(std::function<void()> h) REQUIRES(ui_thread);
  // UI thread. Told of every motion of the pointer, wherever it is (raw device motion
  // of the input extension; a warp of the pointer is not motion). False, and nothing
  // added, when the display cannot report it.
  bool OnPointerMotion(std::function<void()> h) REQUIRES(ui_thread);
  // UI thread. Follows the top-level windows of other programs among `windows` (the
  // window manager's list of clients): from now on a change of their full-screen
  // state, size, place or mapping is told to the OnClientChange handlers. The
  // application's own windows are left to the toolkit. Windows followed before and
  // missing from the list are dropped.
  void FollowClients(const std::vector<unsigned long>& windows) REQUIRES(ui_thread);
  void OnClientChange(std::function<void()> h) REQUIRES(ui_thread);
  // The atom of `name` on GDK's connection, interned once.
  static AtomId Atom(const char* name);

 private:
  static GdkFilterReturn Filter(GdkXEvent* xev, GdkEvent* event, gpointer self);
  // Events of no window (keyboard mapping changes) reach only filters of no window.
  static GdkFilterReturn AnyFilter(GdkXEvent* xev, GdkEvent* event, gpointer self);
  std::vector<PropertyHandler> property_handlers_ GUARDED_BY(ui_thread);
  std::vector<KeyHandler> key_handlers_ GUARDED_BY(ui_thread);
  std::vector<std::function<void()>> mapping_handlers_ GUARDED_BY(ui_thread);
  std::vector<std::function<void()>> motion_handlers_ GUARDED_BY(ui_thread);
  std::vector<std::function<void()>> client_handlers_ GUARDED_BY(ui_thread);
  std::unordered_set<unsigned long> clients_ GUARDED_BY(ui_thread);
  unsigned long wm_state_atom_ = 0;
  int xkb_event_base_ = -1;
  int xi_opcode_ = -1;  // the input extension's, once raw motion is selected
};

}  // namespace cvl::host::gtk
