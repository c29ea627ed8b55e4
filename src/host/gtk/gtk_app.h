#pragma once
// The application: its windows, its run from start to shutdown, the screens, the desktop
// calls and services, all driven from the GLib main loop of the thread that made it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/gtk/asset_scheme.h"
#include "host/gtk/bus.h"
#include "host/gtk/notifications.h"
#include "host/gtk/global_shortcuts.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/portal_shortcuts.h"
#include "host/gtk/process_facts.h"
#include "host/gtk/screens.h"
#include "host/gtk/session_idle.h"
#include "host/gtk/session_lock.h"
#include "host/gtk/sleep_watch.h"
#include "host/gtk/tray_icon.h"
#include "host/gtk/ui_thread.h"
#include "host/gtk/x11_desktop.h"
#include "host/gtk/x_event_hub.h"
#include "host/selfupdate/linux_updater.h"
#include "host/services.h"
#include "host/session.h"
#include "host/unavailable.h"
#include "host/xdg/autostart.h"
#include "host/xdg/install_record.h"

namespace cvl::host::gtk {

class GtkWin;

class GtkApp final : public Application {
 public:
  GtkApp(AppOptions opts, Executor& tasks, Clock& clock, std::unique_ptr<X11Desktop> desktop,
         SessionFacts session = {});
  ~GtkApp() override;

  Status Run() override;
  void Quit() override;
  bool IsShuttingDown() override;
  void OnStarted(Task t) override;
  void OnSuspend(Task t) override;
  void OnResume(Task t) override;
  void OnShutdown(Task t) override;
  Status RunOnUiAndWait(Task t) override;
  void PostToUi(Task t) override;
  std::vector<Screen> Screens() override;
  std::optional<Screen> PrimaryScreen() override;
  std::optional<Screen> ScreenById(std::string_view id) override;
  Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& opts) override;
  std::shared_ptr<Window> FindWindow(std::string_view name) override;
  Status OpenInBrowser(std::string_view url) override;
  Desktop& desktop() override { return *desktop_; }
  KeyValueStore& store() override { return *store_; }
  Services services() override {
    return {tray_,    notifications_, *shortcuts_, autostart_,
            updater_, process_,       lock_state_, install_record_};
  }

  // --- for windows ---
  bool OnUiThread() const { return ui_thread.IsHeld(); }
  const WebContexts& contexts() const { return contexts_; }
  Clock& clock() { return clock_; }
  Logger* logger() { return opts_.logger; }
  X11Desktop& x11() { return *desktop_; }
  void Deliver(std::shared_ptr<Window> w, std::string message, OriginInfo origin);
  // UI thread.
  void RaiseNative(const NativeEvent& e) REQUIRES(ui_thread);
  void Forget(GtkWin* w) REQUIRES(ui_thread);
  std::optional<Screen> ScreenOfMonitor(GdkMonitor* m) REQUIRES(ui_thread) {
    return screens_.OfMonitor(m);
  }

 private:
  // Run, from the single-instance check to the last window's close.
  Status RunLoop() REQUIRES(ui_thread);
  static int Started(void* self);
  void RunList(std::vector<Task>& list);
  void WatchBuses() REQUIRES(ui_thread);
  void CloseAll() REQUIRES(ui_thread);
  static void OnCompositedChanged(GdkScreen* screen, gpointer self);

  AppOptions opts_;
  Executor& tasks_;
  Clock& clock_;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<KeyValueStore> store_;
  UiQueue ui_;

  // Desktop services.
  selfupdate::LinuxUpdater updater_;
  LinuxProcess process_;
  SessionLockState lock_state_;
  DesktopNotifications notifications_;
  StatusNotifierTray tray_;
  xdg::XdgAutostart autostart_;
  xdg::XdgInstallRecord install_record_;

  WebContexts contexts_;  // made once; its objects are used on the UI thread
  XEventHub x_events_;
  // A Wayland session's idle time, where the X count misses native windows.
  std::unique_ptr<SessionIdle> session_idle_;
  // Key grabs on X11 (reading keys from x_events_); the desktop's portal in a Wayland
  // session, where a grab sees keys only over the shell's own windows.
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  GtkScreens screens_;
  std::unique_ptr<Bus> system_bus_ GUARDED_BY(ui_thread);
  std::unique_ptr<Bus> session_bus_ GUARDED_BY(ui_thread);
  std::unique_ptr<SleepWatch> sleep_ GUARDED_BY(ui_thread);
  std::unique_ptr<SingleInstance> instance_ GUARDED_BY(ui_thread);
  unsigned started_source_ GUARDED_BY(ui_thread) = 0;  // while pending

  Mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_ GUARDED_BY(mu_);
  std::vector<Task> on_started_ GUARDED_BY(mu_), on_suspend_ GUARDED_BY(mu_),
      on_resume_ GUARDED_BY(mu_), on_shutdown_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
