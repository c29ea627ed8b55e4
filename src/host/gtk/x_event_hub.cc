#include "host/gtk/x_event_hub.h"

#include <gdk/gdkx.h>

namespace cvl::host::gtk {

XEventHub::XEventHub() {
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, Filter, this);
}

XEventHub::~XEventHub() {
  gdk_window_remove_filter(gdk_get_default_root_window(), Filter, this);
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
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace cvl::host::gtk
