#pragma once
// The screens GDK reports, kept as host values, and their changes.
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "host/gtk/ui_thread.h"
#include "host/gtk/x_event_hub.h"
#include "host/host.h"

typedef struct _GdkMonitor GdkMonitor;
typedef struct _GdkScreen GdkScreen;
typedef struct _GdkDisplay GdkDisplay;

namespace cvl::host::gtk {

inline std::int64_t RoundScaled(std::int64_t v, double scale) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * scale));
}

inline std::int64_t Unscaled(std::int64_t v, double scale) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) / scale));
}

class GtkScreens {
 public:
  // What changed: the monitors (DisplayChanged) or a work area (WorkAreaChanged).
  using Changed = std::function<void(NativeEvent::Kind kind)>;

  // UI thread: reads the monitors and follows their changes; `changed` is told on the
  // UI thread once the list is new.
  GtkScreens(XEventHub& hub, Changed changed);
  ~GtkScreens();
  GtkScreens(const GtkScreens&) = delete;
  GtkScreens& operator=(const GtkScreens&) = delete;

  // Any thread.
  std::vector<Screen> All();
  std::optional<Screen> Primary();
  std::optional<Screen> ById(std::string_view id);
  std::optional<Screen> OfMonitor(GdkMonitor* m) REQUIRES(ui_thread);

 private:
  void Refresh() REQUIRES(ui_thread);
  void Report(NativeEvent::Kind kind) REQUIRES(ui_thread);
  static int ReportLater(void* self);
  static void OnMonitorsChanged(GdkScreen*, void* self);
  static void OnMonitorAdded(GdkDisplay*, GdkMonitor*, void* self);

  Changed changed_;
  XEventHub::AtomId workarea_atom_ = 0;
  std::vector<GdkMonitor*> monitors_ GUARDED_BY(ui_thread);  // in the order of screens_

  // Several signals arrive for one change: one idle source reports them all.
  unsigned change_source_ GUARDED_BY(ui_thread) = 0;

  Mutex mu_;
  std::vector<Screen> screens_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
