#pragma once
// How the shell's components are made and wired to each other: one factory for each,
// given what start has made before it. The application calls them in build order and
// keeps what they answer.
#include <functional>
#include <memory>
#include <string>

#include "app/routes.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "bridge/protocol/commands.h"
#include "bridge/status.h"
#include "host/host.h"
#include "profile/profile.h"
#include "settings/store.h"
#include "system/autostart.h"
#include "system/idle.h"
#include "system/pointer.h"
#include "tray/tray.h"
#include "updates/ports.h"
#include "windows/extra_windows.h"
#include "windows/focus.h"
#include "windows/main_window.h"
#include "windows/menu_window.h"
#include "windows/page_hold.h"
#include "windows/ports.h"
#include "windows/tip_window.h"

namespace cvl::app {

// What the factories of the components get: everything start has made before them.
// Pointers stay valid for the life of the application.
struct PortContext {
  host::Application* app = nullptr;
  bridge::Bridge* bridge = nullptr;
  settings::SettingsStore* store = nullptr;
  bridge::ShellStatus* status = nullptr;
  system::AutostartSwitch* autostart = nullptr;
  windows::FocusTracker* focus = nullptr;
  system::PointerWatcher* pointer = nullptr;
  system::IdleClock* idle = nullptr;        // null for the update dialog, made before it
  windows::MainWindow* main = nullptr;      // null for the update dialog, made before it
  windows::ExtraWindows* extras = nullptr;  // null for the update dialog, made before it
  // The popups the ball opens; null when they could not be made (or not yet).
  windows::TipWindow* tips = nullptr;
  windows::MenuWindow* menu = nullptr;
  // Holds the pages of the windows made at start until the main page is up.
  windows::PageHold* hold = nullptr;
  Clock* clock = nullptr;
  Executor* tasks = nullptr;  // the application's background tasks
  Logger* log = nullptr;
  const profile::BuildProfile* profile = nullptr;
  std::function<void()> quit;
  // The quick-entry window tells whether it is in front (the pet keeps still then).
  std::function<void(bool front)> quickFront;
  // Made so far: the quick-entry window is placed at the ball, and the update manager
  // looks at the quick-entry window and the dialog.
  std::shared_ptr<windows::BallPort> ball;
  std::shared_ptr<windows::QuickPort> quick;
  std::shared_ptr<windows::UpdateDialogPort> dialog;
  // The update dialog's actions: CheckNow of the update manager, and the install the
  // user asks for ("foreground"). Both reach the manager once it exists.
  std::function<Result<bridge::UpdateState>()> checkUpdate;
  std::function<void()> installUpdate;
  // The tray's own: a settings change as a page would ask for it, and opening the
  // update dialog once start is done.
  std::function<Status(const bridge::protocol::SettingsChangeArgs&)> changeSettings;
  std::function<void()> openUpdateDialog;
  // Ends the window host's application at once, without installing anything.
  std::function<void()> endApplication;
};

// How the components behind ports are made. A factory answers the component or why it
// could not be made; an empty factory means the component is not part of this build.
// Either way the shell runs on without it, and what would reach it is answered with
// that start error.
template <class T>
using PortFactory = std::function<Result<std::shared_ptr<T>>(const PortContext&)>;
struct Ports {
  PortFactory<windows::UpdateDialogPort> dialog;
  PortFactory<windows::BallPort> ball;
  PortFactory<windows::QuickPort> quick;
  PortFactory<updates::UpdatesPort> updates;
};

// The components this build has: the ball and quick-entry windows, the update dialog
// and the update manager.
Ports BuiltInPorts();
// The update dialog over the tip window, or the error its window gave.
Result<std::shared_ptr<windows::UpdateDialogPort>> MakeUpdateDialog(const PortContext& c);
// The update manager over the host's updater, in phase "idle".
Result<std::shared_ptr<updates::UpdatesPort>> MakeUpdateManager(const PortContext& c);
// The ball window, or the error its window gave.
Result<std::shared_ptr<windows::BallPort>> MakeBallWindow(const PortContext& c);
// The quick-entry window of this shell, 420 by 320 at the start, placed beside the
// ball the context holds.
Result<std::shared_ptr<windows::QuickPort>> NewQuickWindow(const PortContext& c);

// The components every build has.

// What the popups share: the host, the foreground, the page hold and the tasks.
windows::PopupDeps PopupDepsOf(const PortContext& c);
// The tip window, or the error its window gave.
Result<std::shared_ptr<windows::TipWindow>> MakeTipWindow(const PortContext& c);

// What the main window reports back to the application.
struct MainWindowHooks {
  // The main page is up, or will not be (failed, offline page).
  std::function<void()> pageSettled;
  // The main page said hello: this version runs.
  std::function<void()> saidHello;
};
// The main window, opening `path` and shown when `show`; its tips go to `tips` while
// that lives. Or the error its window gave.
Result<std::shared_ptr<windows::MainWindow>> MakeMainWindow(const PortContext& c,
                                                            std::weak_ptr<windows::TipWindow> tips,
                                                            std::string path, bool show,
                                                            MainWindowHooks hooks);
// The main window's own route: the offline page's messages (not the bridge's: that page
// is the shell's, not the site's). Any other message of the main window is declined.
Routes::Receiver OfflinePageRoute(std::weak_ptr<windows::MainWindow> main);
// The windows the pages open besides the main one.
std::shared_ptr<windows::ExtraWindows> MakeExtraWindows(const PortContext& c);
// The menu window, telling `onShown` when a menu opens or closes; or the error its
// window gave.
Result<std::shared_ptr<windows::MenuWindow>> MakeMenuWindow(const PortContext& c,
                                                            windows::MenuShown onShown);
// The tray icon and its menu, shown in `menu` (null: the menu window could not be
// made), from a snapshot with no window. Needs the main window in the context.
std::shared_ptr<tray::TrayMenu> MakeTrayMenu(const PortContext& c,
                                             std::shared_ptr<windows::MenuWindow> menu);

}  // namespace cvl::app
