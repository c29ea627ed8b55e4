/*
 * Taps the toolkit's X event stream with two GDK filters and hands what it finds to registered
 * handlers, all on the UI thread. Filter sits on the root window and passes on property changes
 * and keys; AnyFilter sees the events of every window and picks out raw pointer motion, keyboard
 * mapping changes and changes of the windows FollowClients was given. Handlers are called in the
 * order they were added, straight from lists walked in place, so a handler must not register
 * another of its own kind while it runs.
 */
#include "host/gtk/x_event_hub.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace cvl::host::gtk {

XEventHub::XEventHub() {
  GdkWindow* root = gdk_get_default_root_window();
  // Setting the events replaces the mask, so the root's present one is read and kept.
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, Filter, this);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
    // A held key repeats as presses alone, so a repeat is told from a new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
  } else {
    // Marks Xkb as absent; AnyFilter then relies on the core MappingNotify alone.
    xkb_event_base_ = -1;
  }
  gdk_window_add_filter(nullptr, AnyFilter, this);
}

XEventHub::~XEventHub() {
  // Both filters hold a bare pointer to this object and must be gone before it is.
  gdk_window_remove_filter(nullptr, AnyFilter, this);
  gdk_window_remove_filter(gdk_get_default_root_window(), Filter, this);
}

void XEventHub::OnRootKey(KeyHandler h) {
  key_handlers_.push_back(std::move(h));
}

void XEventHub::OnKeyboardMapping(std::function<void()> h) {
  mapping_handlers_.push_back(std::move(h));
}

bool XEventHub::OnPointerMotion(std::function<void()> h) {
  // Only the first successful call selects the events; later ones just add a handler. The opcode
  // is stored last, so after a failure the next call tries again, and the handler of the failed
  // call is not kept.
  if (xi_opcode_ < 0) {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event_base, &error_base)) return false;
    // The toolkit has most likely announced its version of the extension already; a
    // second announcement may be refused, which changes nothing for the selection.
    gdk_x11_display_error_trap_push(display);
    int major = 2, minor = 0;
    XIQueryVersion(dpy, &major, &minor);
    gdk_x11_display_error_trap_pop_ignored(display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    gdk_x11_display_error_trap_push(display);
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    // Popping the trap waits for the server's answer, so a refused selection is known here.
    if (gdk_x11_display_error_trap_pop(display) != 0) return false;
    xi_opcode_ = opcode;
  }
  motion_handlers_.push_back(std::move(h));
  return true;
}

// Replaces the followed set with `windows`, minus zeros and windows the toolkit knows. With {A, B}
// followed and {B, C} given, only C costs a selection; A's events may still arrive, but AnyFilter
// ignores them.
void XEventHub::FollowClients(const std::vector<unsigned long>& windows) {
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  if (wm_state_atom_ == 0) wm_state_atom_ = Atom("_NET_WM_STATE");
  std::unordered_set<unsigned long> now;
  now.reserve(windows.size());
  for (unsigned long w : windows) {
    if (w == 0 || gdk_x11_window_lookup_for_display(display, w) != nullptr) continue;
    now.insert(w);
    if (clients_.count(w) != 0) continue;
    // Added to whatever this connection selected there before; the window may be gone
    // already, which is no error worth a word.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, w, &a)) {
      XSelectInput(dpy, w, a.your_event_mask | StructureNotifyMask | PropertyChangeMask);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  clients_ = std::move(now);
}

void XEventHub::OnClientChange(std::function<void()> h) {
  client_handlers_.push_back(std::move(h));
}

GdkFilterReturn XEventHub::AnyFilter(GdkXEvent* xev, GdkEvent*, gpointer self) {
  auto* hub = static_cast<XEventHub*>(self);
  ui_thread.AssertHeld();
  auto* e = static_cast<XEvent*>(xev);
  switch (e->type) {
    case PropertyNotify:
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
      if (!hub->clients_.empty() && hub->clients_.count(e->xany.window) != 0) {
        // Of a client's properties only the window state matters; titles and the like would wake
        // the handlers for nothing.
        if (e->type == PropertyNotify && e->xproperty.atom != hub->wm_state_atom_) break;
        // Forgotten at once because the server may reuse the id: FollowClients would take a new
        // window for one already selected. Done before the handlers run, so they see the window
        // gone.
        if (e->type == DestroyNotify) hub->clients_.erase(e->xany.window);
        for (auto& h : hub->client_handlers_) h();
      }
      break;
    default:
      break;
  }
  if (e->type == GenericEvent) {
    // Extension and event type can be read without fetching the event's data, which the handlers
    // do not get. Other generic events go on to the toolkit.
    if (hub->xi_opcode_ < 0 || e->xcookie.extension != hub->xi_opcode_ ||
        e->xcookie.evtype != XI_RawMotion) {
      return GDK_FILTER_CONTINUE;
    }
    for (auto& h : hub->motion_handlers_) h();
    return GDK_FILTER_REMOVE;  // the toolkit has no use for raw events
  }
  // A pointer mapping only reorders the mouse buttons, so it is left out.
  bool mapping = e->type == MappingNotify && e->xmapping.request != MappingPointer;
  // All Xkb events share one event type; the kind is in xkb_type.
  if (!mapping && hub->xkb_event_base_ >= 0 && e->type == hub->xkb_event_base_) {
    int kind = reinterpret_cast<XkbAnyEvent*>(e)->xkb_type;
    mapping = kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
  }
  if (mapping) {
    // Xlib's cached key tables are refreshed first, so the handlers look keys up in the new
    // mapping.
    if (e->type == MappingNotify) XRefreshKeyboardMapping(&e->xmapping);
    for (auto& h : hub->mapping_handlers_) h();
  }
  return GDK_FILTER_CONTINUE;
}

void XEventHub::OnRootProperty(PropertyHandler h) {
  property_handlers_.push_back(std::move(h));
}

XEventHub::AtomId XEventHub::Atom(const char* name) {
  return gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), name);
}

GdkFilterReturn XEventHub::Filter(GdkXEvent* xev, GdkEvent*, gpointer self) {
  auto* hub = static_cast<XEventHub*>(self);
  ui_thread.AssertHeld();
  auto* e = static_cast<XEvent*>(xev);
  if (e->type == PropertyNotify) {
    for (auto& h : hub->property_handlers_) h(e->xproperty.atom);
  } else if ((e->type == KeyPress || e->type == KeyRelease) && !hub->key_handlers_.empty()) {
    Key key{e->type == KeyPress, e->xkey.keycode, e->xkey.state, e->xkey.time};
    for (auto& h : hub->key_handlers_) {
      // The first handler that returns true takes the key: later handlers and the toolkit do not
      // see it.
      if (h(key)) return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace cvl::host::gtk
