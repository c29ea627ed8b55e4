/*
 * Turns GDK's monitors into a list of Screen values that other threads can copy out under mu_.
 * Refresh, on the UI thread, builds a whole new list and swaps it in, so readers get either the
 * old list or the new one. Monitor signals are merged through an idle source before Report runs,
 * while a work-area change on the root window reports directly. In both cases the list is rebuilt
 * before the callback hears of it.
 */
#include "host/gtk/screens.h"

#include <gdk/gdk.h>

#include <string>

namespace cvl::host::gtk {

GtkScreens::GtkScreens(XEventHub& hub, Changed changed) : changed_(std::move(changed)) {
  ui_thread.AssertHeld();
  GdkDisplay* d = gdk_display_get_default();
  g_signal_connect(d, "monitor-added", G_CALLBACK(OnMonitorAdded), this);
  g_signal_connect(d, "monitor-removed", G_CALLBACK(OnMonitorAdded), this);
  g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(OnMonitorsChanged),
                   this);
  g_signal_connect(gdk_screen_get_default(), "size-changed", G_CALLBACK(OnMonitorsChanged), this);
  workarea_atom_ = XEventHub::Atom("_NET_WORKAREA");
  hub.OnRootProperty([this](XEventHub::AtomId atom) REQUIRES(ui_thread) {
    if (atom == workarea_atom_) Report(NativeEvent::Kind::WorkAreaChanged);
  });
  Refresh();
}

GtkScreens::~GtkScreens() {
  ui_thread.AssertHeld();
  // A pending idle source holds a raw pointer to this object and would run on freed memory if it
  // stayed.
  if (change_source_ != 0) g_source_remove(change_source_);
  g_signal_handlers_disconnect_by_data(gdk_display_get_default(), this);
  g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), this);
}

void GtkScreens::Refresh() {
  GdkDisplay* d = gdk_display_get_default();
  std::vector<Screen> screens;
  std::vector<GdkMonitor*> monitors;
  int n = gdk_display_get_n_monitors(d);
  bool any_primary = false;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    Screen s;
    const char* model = gdk_monitor_get_model(m);
    s.id = model != nullptr && model[0] != '\0' ? model : "monitor-" + std::to_string(i);
    // Two monitors can share a model name. With "A" at indexes 0 and 1, the second becomes "A-1".
    for (const auto& other : screens) {
      if (other.id == s.id) s.id += "-" + std::to_string(i);
    }
    s.scale = gdk_monitor_get_scale_factor(m);
    s.bounds = {g.x, g.y, g.width, g.height};
    s.work_area = {wa.x, wa.y, wa.width, wa.height};
    // Origins are scaled along with sizes: at scale 2, x = 1920 becomes 3840.
    auto phys = [&](const Rect& r) {
      return Rect{RoundScaled(r.x, s.scale), RoundScaled(r.y, s.scale),
                  RoundScaled(r.width, s.scale), RoundScaled(r.height, s.scale)};
    };
    s.physical_bounds = phys(s.bounds);
    s.physical_work_area = phys(s.work_area);
    s.is_primary = gdk_monitor_is_primary(m);
    any_primary |= s.is_primary;
    screens.push_back(s);
    monitors.push_back(m);
  }
  // When GDK marks no monitor as primary, the first stands in, so Primary() is empty only if the
  // list is.
  if (!any_primary && !screens.empty()) screens[0].is_primary = true;
  monitors_ = monitors;
  MutexLock l(mu_);
  screens_ = std::move(screens);
}

void GtkScreens::Report(NativeEvent::Kind kind) {
  Refresh();
  if (changed_) changed_(kind);
}

void GtkScreens::OnMonitorsChanged(GdkScreen*, void* self) {
  ui_thread.AssertHeld();
  auto* s = static_cast<GtkScreens*>(self);
  // A nonzero id means a report is already due, so three signals before the loop goes idle still
  // give one report.
  if (s->change_source_ == 0) s->change_source_ = g_idle_add(ReportLater, s);
}

int GtkScreens::ReportLater(void* self) {
  auto* s = static_cast<GtkScreens*>(self);
  ui_thread.AssertHeld();
  // Cleared before Report, so a change signalled meanwhile can schedule a new source, and the
  // destructor won't remove one that has already ended.
  s->change_source_ = 0;
  s->Report(NativeEvent::Kind::DisplayChanged);
  return G_SOURCE_REMOVE;
}

void GtkScreens::OnMonitorAdded(GdkDisplay*, GdkMonitor*, void* self) {
  OnMonitorsChanged(nullptr, self);
}

std::vector<Screen> GtkScreens::All() {
  MutexLock l(mu_);
  return screens_;
}

std::optional<Screen> GtkScreens::Primary() {
  MutexLock l(mu_);
  for (const auto& s : screens_) {
    if (s.is_primary) return s;
  }
  return std::nullopt;
}

std::optional<Screen> GtkScreens::ById(std::string_view id) {
  MutexLock l(mu_);
  for (const auto& s : screens_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Matches by pointer alone: the same index in monitors_ and screens_ means the same monitor.
std::optional<Screen> GtkScreens::OfMonitor(GdkMonitor* m) {
  MutexLock l(mu_);
  for (size_t i = 0; i < monitors_.size() && i < screens_.size(); ++i) {
    if (monitors_[i] == m) return screens_[i];
  }
  return std::nullopt;
}

}  // namespace cvl::host::gtk
