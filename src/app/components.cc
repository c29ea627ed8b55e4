/*
 * Wires the shell's components together: each factory copies pointers and callbacks from the
 * PortContext into its component's deps and hands those over. DesktopApp::start calls them one
 * after another with a fresh context, so a pointer stays null until what it points to has been
 * made: the ball comes before the quick-entry window, that before the update manager, and the main
 * window before the tray. The context dies soon after each call, so callbacks capture the single
 * pointers they need, never the context. Captured raw pointers hold because DesktopApp's
 * destructor resets the users before what they use.
 */
#include "app/components.h"

#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "host/services.h"
#include "updates/manager.h"
#include "windows/ball/window.h"
#include "windows/quick_window.h"
#include "windows/update_window.h"

namespace cvl::app {

Result<std::shared_ptr<windows::QuickPort>> NewQuickWindow(const PortContext& c) {
  windows::QuickWindowDeps d;
  d.app = c.app;
  d.bridge = c.bridge;
  d.store = c.store;
  d.focus = c.focus;
  d.tasks = c.tasks;
  d.log = c.log;
  d.startOrigin = c.profile->start_origin;
  d.size = windows::kQuickInitialSize;
  // Without a ball the callback stays empty. With one it holds a weak reference, so this window
  // doesn't keep the ball alive, and a ball that is gone gives an empty Rect.
  if (c.ball) {
    d.ballRect = [ball = std::weak_ptr<windows::BallPort>(c.ball)]() -> Rect {
      auto b = ball.lock();
      return b ? b->Bounds() : Rect{};
    };
  }
  // start() sets this in the context it builds for this one call; in other contexts it is empty.
  d.onFront = c.quickFront;
  return std::shared_ptr<windows::QuickPort>(windows::QuickWindow::New(std::move(d)));
}

Ports BuiltInPorts() {
  Ports p;
  p.ball = MakeBallWindow;
  p.quick = NewQuickWindow;
  p.dialog = MakeUpdateDialog;
  p.updates = MakeUpdateManager;
  return p;
}

Result<std::shared_ptr<windows::UpdateDialogPort>> MakeUpdateDialog(const PortContext& c) {
  windows::PopupDeps d;
  d.app = c.app;
  d.focus = c.focus;
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  d.hold = c.hold;
  // Both callbacks are copied before the update manager exists. That works because they look it up
  // when called; until then checkUpdate answers an error.
  windows::UpdateDialogActions actions{c.checkUpdate, c.installUpdate};
  auto made = windows::UpdateDialog::New(d, c.tips, std::move(actions),
                                         std::string(profile::kShellVersion));
  // The bare error goes back to makePort, which adds the prefix and logs it unless the host is
  // shutting down.
  if (!made.ok()) return made.error();
  return std::shared_ptr<windows::UpdateDialogPort>(*made);
}

namespace {

// The windows as the update manager sees them before a swap.
class AppInstallWindows final : public updates::InstallWindows {
 public:
  // The main and extra windows are held raw and must outlive this object; DesktopApp resets the
  // update manager before them. The quick-entry window is shared, so it lives at least as long as
  // this does.
  AppInstallWindows(windows::MainWindow* main, windows::ExtraWindows* extras,
                    std::shared_ptr<windows::QuickPort> quick)
      : main_(main), extras_(extras), quick_(std::move(quick)) {}

  void Probe() override {
    if (main_ != nullptr) main_->Probe();
    if (extras_ != nullptr) extras_->Probe();
  }
  // A missing window counts as answered, so it can't hold up the result: with no main window, the
  // extra windows' answers decide alone.
  bool AreProbesAnswered() override {
    return (main_ == nullptr || main_->IsProbeAnswered()) &&
           (extras_ == nullptr || extras_->AreProbesAnswered());
  }
  // No main window counts as tucked, while the unsaved and held questions below answer false for a
  // missing window: absence never stands in the way.
  bool IsMainTucked() override { return main_ == nullptr || main_->IsTucked(); }
  bool IsMainUnsaved() override { return main_ != nullptr && main_->PageState().has_unsaved; }
  bool IsExtraUnsaved() override { return extras_ != nullptr && extras_->HasUnsaved(); }
  bool IsQuickHeld() override { return quick_ && quick_->IsHeld(); }
  std::string MainPath() override { return main_ != nullptr ? main_->PageState().path : "/"; }
  void ShowMain() override {
    if (main_ != nullptr) main_->Show();
  }
  void ShowExtraUnsaved() override {
    if (extras_ != nullptr) extras_->ShowUnsaved();
  }
  void SummonQuick() override {
    if (quick_) quick_->Summon("last", "update");
  }

 private:
  windows::MainWindow* const main_;
  windows::ExtraWindows* const extras_;
  const std::shared_ptr<windows::QuickPort> quick_;
};

}  // namespace

Result<std::shared_ptr<updates::UpdatesPort>> MakeUpdateManager(const PortContext& c) {
  updates::UpdateManagerDeps d;
  d.updater = &c.app->services().updater;
  d.profile = c.profile;
  d.status = c.status;
  d.store = c.store;
  d.windows = std::make_shared<AppInstallWindows>(c.main, c.extras, c.quick);
  // Without an idle clock idleFor stays empty, rather than reporting some made-up idle time.
  if (c.idle != nullptr) {
    d.idleFor = [idle = c.idle] { return idle->IdleFor(); };
  }
  d.endApplication = c.endApplication;
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  return std::shared_ptr<updates::UpdatesPort>(updates::UpdateManager::New(std::move(d)));
}

Result<std::shared_ptr<windows::BallPort>> MakeBallWindow(const PortContext& c) {
  windows::BallWindowDeps d;
  d.app = c.app;
  d.bridge = c.bridge;
  d.store = c.store;
  d.status = c.status;
  d.focus = c.focus;
  d.pointer = c.pointer;
  d.idle = c.idle;
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  d.startOrigin = c.profile->start_origin;
  d.hold = c.hold;
  // The ball runs the pet itself, as its body; the demo build's cat rests less.
  d.petPace = profile::kProfileName == "demo" ? pet::kDemoPetPace : pet::kPetPace;
  // Tips, main window and menu are each optional here: a missing one leaves its callback empty,
  // and the ball is still made.
  if (c.tips != nullptr) {
    d.tip = [tips = c.tips](std::string_view title) { tips->ShowTip(title); };
  }
  if (c.main != nullptr) {
    d.openMain = [main = c.main](const std::string& path) { main->OpenPath(path); };
  }
  if (c.menu != nullptr) {
    d.openMenu = [menu = c.menu](std::vector<windows::MenuItem> items, std::string theme,
                                 Point at) {
      // The owner name must stay "ball": start() compares it in the menu's shown callback to pause
      // the pet while this menu is open.
      menu->Open("ball", std::move(items), std::move(theme), at);
    };
  }
  d.quit = c.quit;
  auto made = windows::NewBallWindow(std::move(d));
  if (!made.ok()) return made.error();
  return std::shared_ptr<windows::BallPort>(*made);
}

// MakeUpdateDialog fills the same six fields itself, so a new field shared by all popups has to be
// set there too.
windows::PopupDeps PopupDepsOf(const PortContext& c) {
  windows::PopupDeps d;
  d.app = c.app;
  d.focus = c.focus;
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  d.hold = c.hold;
  return d;
}

Result<std::shared_ptr<windows::TipWindow>> MakeTipWindow(const PortContext& c) {
  return windows::NewTipWindow(PopupDepsOf(c));
}

Result<std::shared_ptr<windows::MainWindow>> MakeMainWindow(const PortContext& c,
                                                            std::weak_ptr<windows::TipWindow> tips,
                                                            std::string path, bool show,
                                                            MainWindowHooks hooks) {
  windows::MainWindowDeps d;
  d.app = c.app;
  d.bridge = c.bridge;
  d.store = c.store;
  d.focus = c.focus;
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  // If the tip window failed, the weak pointer is empty and d.tips stays unset. Otherwise each
  // call locks it again, so a tip asked for after that window is gone does nothing.
  if (!tips.expired()) {
    d.tips = [tips = std::move(tips)](std::string_view title) {
      if (auto t = tips.lock()) t->ShowTip(title);
    };
  }
  d.quit = c.quit;
  // Asked anew at each call, so the answer follows the tray's present state, not the one at start.
  d.hasTray = [app = c.app] { return app->services().tray.Available().ok(); };
  d.pageSettled = std::move(hooks.pageSettled);
  d.saidHello = std::move(hooks.saidHello);
  return windows::NewMainWindow(std::move(d), std::move(path), show, *c.profile);
}

Routes::Receiver OfflinePageRoute(std::weak_ptr<windows::MainWindow> main) {
  // The capture is weak because the route table outlives the main window in DesktopApp's teardown;
  // a shared pointer here would keep the window alive past the host.
  return [main = std::move(main)](const std::shared_ptr<host::Window>&, std::string_view message,
                                  const std::optional<host::OriginInfo>& origin) {
    // The message must come from the main frame and from the shell's own offline page; one without
    // origin details is declined as well.
    if (!origin || !origin->is_main_frame ||
        !assets::IsShellPage(origin->source, origin->top_source, "/offline.html"))
      return false;
    auto m = main.lock();
    if (!m) return false;
    m->ReceiveOfflinePage(message);
    return true;
  };
}

std::shared_ptr<windows::ExtraWindows> MakeExtraWindows(const PortContext& c) {
  windows::ExtraWindowsDeps d;
  d.app = c.app;
  d.bridge = c.bridge;
  d.focus = c.focus;
  d.log = c.log;
  d.startOrigin = c.profile->start_origin;
  d.displayName = c.profile->display_name;
  return windows::ExtraWindows::New(std::move(d));
}

Result<std::shared_ptr<windows::MenuWindow>> MakeMenuWindow(const PortContext& c,
                                                            windows::MenuShown onShown) {
  return windows::NewMenuWindow(PopupDepsOf(c), std::move(onShown));
}

std::shared_ptr<tray::TrayMenu> MakeTrayMenu(const PortContext& c,
                                             std::shared_ptr<windows::MenuWindow> menu) {
  tray::TrayMenuDeps d;
  d.tray = &c.app->services().tray;
  d.desktop = &c.app->desktop();
  d.appName = c.profile->display_name;
  d.autostart = c.autostart;
  d.ball = c.ball;
  if (menu) {
    // Both menu callbacks share ownership of the menu window, so it lives until the tray menu lets
    // go of them.
    d.menu.Open = [menu](const windows::MenuOwner& owner, std::vector<windows::MenuItem> items,
                         std::string theme, Point at) {
      menu->Open(owner, std::move(items), std::move(theme), at);
    };
    d.menu.Update = [menu](const windows::MenuOwner& owner, std::vector<windows::MenuItem> items) {
      menu->Update(owner, std::move(items));
    };
  }
  // Used below without a null check. start() returns early when the main window can't be made, and
  // the tray is released before that window on the way down.
  windows::MainWindow* main = c.main;
  d.actions.ShowMain = [main] { main->Show(); };
  d.actions.OpenMain = [main](const std::string& path) { main->OpenPath(path); };
  d.actions.ChangeSettings = c.changeSettings;
  d.actions.CheckUpdate = c.openUpdateDialog;
  d.actions.InstallUpdate = c.installUpdate;
  d.actions.Quit = c.quit;
  d.actions.TrayLost = [main] { main->ReturnFromTray(); };
  d.clock = c.clock;
  d.tasks = c.tasks;
  d.log = c.log;
  return tray::NewTrayMenu(std::move(d), c.status->SnapshotFor(""));
}

}  // namespace cvl::app
