#include "app/desktop_app.h"

#include <filesystem>

#include "assets/assets.h"
#include "assets/embedded.h"
#include "base/url.h"
#include "bridge/protocol/rules.h"
#include "host/services.h"
#include "updates/install_records.h"

namespace cvl::app {

namespace {
constexpr Duration kRelocateDebounce = std::chrono::milliseconds(500);
}  // namespace

StartPlan DecideStart(bool is_autostart, const std::optional<settings::Relaunch>& relaunch) {
  StartPlan plan;
  if (relaunch) {
    if (bridge::protocol::IsSitePath(relaunch->main_path)) plan.main_path = relaunch->main_path;
    plan.show_main = relaunch->intent == "foreground";
  } else {
    plan.show_main = !is_autostart;
  }
  return plan;
}

DesktopApp::DesktopApp(Deps deps)
    : deps_(std::move(deps)),
      clock_(*deps_.clock),
      tasks_(*deps_.tasks),
      profile_(deps_.profile != nullptr ? *deps_.profile : profile::Current()),
      started_(tasks_),
      routes_([this](const std::shared_ptr<host::Window>& window, std::string_view message,
                     const std::optional<host::OriginInfo>& origin) {
        bridge_->Receive(window, message, origin);
      }),
      relocate_(*deps_.clock),
      pageHoldLimit_(*deps_.clock) {}

DesktopApp::~DesktopApp() {
  // Timers first: each waits for an action in progress, which may still use the
  // components below.
  relocate_.Stop();
  pageHoldLimit_.Stop();
  if (status_) status_->Stop();
  tasks_.Close();
  std::shared_ptr<tray::TrayMenu> tray;
  {
    MutexLock l(mu_);
    live_ = nullptr;
    tray = std::move(tray_);
  }
  tray.reset();
  hotkeys_.reset();
  updates_.reset();
  quick_.reset();
  ball_.reset();
  idle_.reset();
  pointer_.reset();
  menu_.reset();
  extras_.reset();
  main_.reset();
  dialog_.reset();
  tips_.reset();
  app_.reset();
  // The host's events may have asked for a relocation meanwhile; none comes after it.
  relocate_.Stop();
  bridge_.reset();
  status_.reset();
}

template <class T>
std::shared_ptr<T> DesktopApp::makePort(const PortFactory<T>& factory, const PortContext& c,
                                        std::string_view prefix, std::optional<Error>& failure) {
  Result<std::shared_ptr<T>> made =
      factory ? factory(c) : Result<std::shared_ptr<T>>(Error(std::string(kMsgNotInBuild)));
  if (made.ok() && *made) return *made;
  Error cause = made.ok() ? Error(std::string(kMsgNotInBuild)) : made.error();
  // A shutdown that overtook the start refuses new windows: nothing to report then.
  if (!app_->IsShuttingDown()) log_->Error(prefix, {{"error", cause}});
  failure = cause.Wrap(prefix);
  return nullptr;
}

Error DesktopApp::absent(const std::optional<Error>& failure) {
  return failure ? *failure : Error(std::string(kMsgNotInBuild));
}

template <class P>
void DesktopApp::routePopup(std::string name, const std::shared_ptr<P>& popup,
                            const std::optional<Error>& failure) {
  if (popup) {
    routes_.Add(std::move(name), [popup = std::weak_ptr<P>(popup)](
                                     const std::shared_ptr<host::Window>&, std::string_view message,
                                     const std::optional<host::OriginInfo>& origin) {
      if (auto p = popup.lock()) p->Receive(message, origin);
      return true;
    });
    return;
  }
  // A popup whose controller could not be made: its page keeps talking, the shell
  // says once why nobody listens.
  routes_.Add(std::move(name), [this, logged = std::make_shared<std::atomic<bool>>(false),
                                cause = absent(failure)](
                                   const std::shared_ptr<host::Window>& window,
                                   std::string_view message, const std::optional<host::OriginInfo>&) {
    if (logged->exchange(true)) return true;
    log_->Warn(kMsgPopupMissing,
               {{"window", window->name()}, {"bytes", message.size()}, {"error", cause}});
    return true;
  });
}

PortContext DesktopApp::portContext() {
  PortContext c;
  c.app = app_.get();
  c.bridge = bridge_.get();
  c.store = store_.get();
  c.status = status_.get();
  c.autostart = autostart_.get();
  c.focus = focus_.get();
  c.pointer = pointer_.get();
  c.idle = idle_.get();
  c.main = main_.get();
  c.extras = extras_.get();
  c.tips = tips_.get();
  c.menu = menu_.get();
  c.hold = &pageHold_;
  c.tasks = &tasks_;
  c.clock = &clock_;
  c.log = log_.get();
  c.profile = &profile_;
  c.quit = [this] { quit(); };
  c.ball = ball_;
  c.quick = quick_;
  c.dialog = dialog_;
  c.checkUpdate = [this]() -> Result<bridge::UpdateState> {
    if (!updates_) return absent(updatesFailure_);
    return updates_->CheckNow();
  };
  c.installUpdate = [this] { (void)installUpdate("foreground"); };
  c.changeSettings = [this](const bridge::protocol::SettingsChangeArgs& args) {
    return changeSettings(args);
  };
  c.openUpdateDialog = [this] { CheckUpdate(); };
  c.endApplication = [this] { app_->Quit(); };
  return c;
}

Status DesktopApp::Run() {
  bool keep_going = false;
  CVL_TRY_STATUS(prepare(&keep_going));
  if (!keep_going) return Ok();
  {
    MutexLock l(mu_);
    if (endRequested_) return Ok();
  }
  Status ran = app_->Run();
  MutexLock l(mu_);
  if (startFailure_) return *startFailure_;
  return ran;
}

void DesktopApp::EndLoop() {
  host::Application* app;
  {
    MutexLock l(mu_);
    endRequested_ = true;
    app = live_;
  }
  if (app != nullptr) app->Quit();
}

Status DesktopApp::prepare(bool* keep_going) {
  // The updater's file-swapping mode has already been handled by the entry point,
  // before any thread or file of this process existed.

  // Data folder, log file and the process-wide logger.
  auto cache = deps_.cache_folder();
  if (!cache.ok()) return cache.error();
  dataFolder_ = (std::filesystem::path(*cache) / profile_.app_id).string();
  logFile_ = CVL_TRY(logfile::File::New(dataFolder_));
  log_ = std::make_unique<Logger>(std::make_shared<logfile::FileSink>(logFile_), &clock_);

  // Settings, launch arguments and the relaunch intent.
  auto loaded = settings::SettingsStore::Load(
      (std::filesystem::path(dataFolder_) / "settings.json").string(), log_.get());
  store_ = std::move(loaded.store);
  auto [request, cleared] = launch::ParseLaunch(deps_.args, *store_);
  launch_ = std::move(request);
  if (!cleared.ok()) {
    log_->Warn("重开意图没清掉，这次按手动打开", {{"error", cleared.error()}});
  }
  if (launch_.relaunch && launch_.relaunch->intent == "quit") return Ok();

  // The state publisher. The autostart switch comes with the window host, after the
  // publisher: the reader looks it up when called, and until then autostart counts as
  // off.
  status_ = std::make_unique<bridge::ShellStatus>(
      store_.get(), launch_.is_autostart, launch_.relaunch,
      [this]() -> Result<bool> {
        if (!autostart_) return false;
        return autostart_->IsEnabled();
      },
      clock_, log_.get());
  status_->SetOnPublish([this](const bridge::Snapshot& s) { onStatusPublished(s); });
  store_->SetOnChange([this](const settings::Settings&) { status_->Publish(); });

  bridge_ = CVL_TRY(
      bridge::Bridge::New(profile_.start_origin, status_.get(), handlers(), log_.get(), &clock_));

  auto fallback = CVL_TRY(assets::FallbackAssets::New(profile_.start_origin));

  host::AppOptions opts;
  opts.name = profile_.app_name;
  opts.display_name = profile_.display_name;
  opts.app_id = profile_.app_id;
  if (auto start = ParseUrl(profile_.start_origin); start.ok()) opts.site_origin = start->Origin();
  opts.logger = log_.get();
  opts.data_folder = dataFolder_;  // the host names the engine's own folder in it
  opts.single_instance_key = profile_.app_id;
  opts.on_second_instance = [this](std::vector<std::string> args, std::string) {
    started_.WhenOpen([this, args = std::move(args)] { onSecondInstance(args); });
  };
  opts.assets = fallback.Middleware(nullptr);
  opts.on_message = [this](const std::shared_ptr<host::Window>& window, std::string message,
                           std::optional<host::OriginInfo> origin) {
    started_.WhenOpen([this, window, message = std::move(message), origin = std::move(origin)] {
      routes_.Deliver(window, message, origin);
    });
  };
  opts.on_native_event = [this](const host::NativeEvent& e) { onNativeEvent(e); };
  opts.icon_png = std::string(assets::ReadBuiltIn("icons/app-64.png").value_or(""));
  // Only the demo build, whose site is on loopback, fetches its updates over plain http.
  opts.allow_loopback_updates = profile::kProfileName == "demo";
  app_ = CVL_TRY(deps_.host(std::move(opts)));
  {
    MutexLock l(mu_);
    live_ = app_.get();
  }
  // The pointer watcher reads the host's desktop, so it comes with the host.
  pointer_ = std::make_unique<system::PointerWatcher>(app_->desktop(), clock_);

  autostart_ =
      std::make_unique<system::AutostartSwitch>(app_->services().autostart, profile_.app_id);

  if (!loaded.existed) firstRun();

  if (store_->Snapshot().icon_refreshed_version != profile::kShellVersion) {
    post([this] { refreshShellIcons(); });
  }

  // Clicks reach the notifier from the service's tasks; what they open waits for the
  // start gate.
  host::Notifications& service = app_->services().notifications;
  notifier_ = std::make_unique<notify::Notifier>(
      service, clock_, log_.get(),
      [this](std::string path, std::string key) { openFromNotification(path, key); });
  service.OnClick(
      [n = notifier_.get()](const host::NotificationClick& click) { n->handleClick(click); });

  bool is_autostart = launch_.is_autostart;
  std::optional<settings::Relaunch> relaunch = launch_.relaunch;
  app_->OnStarted([this, is_autostart, relaunch] {
    // A shutdown asked for before the loop turned ends it as soon as it does.
    bool end;
    {
      MutexLock l(mu_);
      end = endRequested_;
    }
    if (end) {
      app_->Quit();
      return;
    }
    post([this, is_autostart, relaunch] { start(is_autostart, relaunch); });
  });
  *keep_going = true;
  return Ok();
}

void DesktopApp::firstRun() {
  if (!profile_.is_autostart_on_first_run) {
    log_->Info("第一次运行，这一版不自己打开开机自启", {{"profile", profile::kProfileName}});
  } else if (Status on = autostart_->SetEnabled(true); !on.ok()) {
    log_->Warn("第一次运行没能打开开机自启", {{"error", on.error()}});
  }
  Status written = store_->Change([](settings::Settings& s) {
    s.release_notes_shown_version = std::string(profile::kShellVersion);
  });
  if (!written.ok()) {
    log_->Warn("建设置文件失败，下次启动仍按第一次运行", {{"error", written.error()}});
  }
}

void DesktopApp::start(bool is_autostart, std::optional<settings::Relaunch> relaunch) {
  plan_ = DecideStart(is_autostart, relaunch);

  // The page-window registry and the foreground come first: the popups hand the
  // foreground back through them, and the main window joins the registry.
  focus_ = std::make_unique<windows::FocusTracker>(*app_, clock_, *log_);

  // The windows are made in their order below, but only the main page loads at once.
  pageHoldLimit_.Start(kPageHoldLimit, [this] { pageHold_.Release(); });

  // A shell without tips still works: their absence is logged and start goes on.
  if (auto made = MakeTipWindow(portContext()); made.ok()) {
    tips_ = std::move(*made);
  } else {
    if (app_->IsShuttingDown()) return;
    log_->Error(kMsgTipFailed, {{"error", made.error()}});
    tipFailure_ = made.error().Wrap(kMsgTipFailed);
  }
  routePopup("tip", tips_, tipFailure_);

  // Update dialog, with CheckNow of the update manager and installUpdate("foreground").
  dialog_ = makePort(deps_.ports.dialog, portContext(), kMsgDialogFailed, dialogFailure_);
  routePopup("update", dialog_, dialogFailure_);

  MainWindowHooks hooks;
  hooks.pageSettled = [this] { pageHold_.Release(); };
  // The main page's hello is what shows that this version runs (page messages wait
  // at the start gate, so the update manager exists by then).
  hooks.saidHello = [this] {
    if (updates_) updates_->MainPageSaidHello();
  };
  auto made = MakeMainWindow(portContext(), tips_, plan_.main_path, plan_.show_main,
                             std::move(hooks));
  if (!made.ok()) {
    // A shutdown that overtook the start (a signal, the session ending) refuses new
    // windows; that is the end it asked for, not a failed start.
    if (app_->IsShuttingDown()) return;
    // Without its main window the shell has nothing to show: end the loop and let
    // Run report the failure.
    log_->Error("主窗口没建起来", {{"error", made.error()}});
    {
      MutexLock l(mu_);
      startFailure_ = made.error();
    }
    app_->Quit();
    return;
  }
  main_ = std::move(*made);
  routes_.Add("main", OfflinePageRoute(main_));

  extras_ = MakeExtraWindows(portContext());

  // The pet pauses with "menu" while the ball's menu is open.
  auto menu =
      MakeMenuWindow(portContext(), [this](const windows::MenuOwner& owner, bool isShown) {
        if (owner != "ball") return;
        if (auto* p = pet()) p->Pause("menu", isShown);
      });
  if (menu.ok()) {
    menu_ = std::move(*menu);
  } else {
    if (app_->IsShuttingDown()) return;
    log_->Error(kMsgMenuFailed, {{"error", menu.error()}});
    menuFailure_ = menu.error().Wrap(kMsgMenuFailed);
  }
  routePopup("menu", menu_, menuFailure_);

  idle_ = std::make_unique<system::IdleClock>(app_->desktop(), clock_, *log_, [this] { onAway(); });

  ball_ = makePort(deps_.ports.ball, portContext(), kMsgBallFailed, ballFailure_);

  focus_->trackForeground();
  // The quick-entry window, 420 by 320 and anchored on the ball, keeps the pet still
  // while it is in front.
  {
    PortContext c = portContext();
    c.quickFront = [pet = pet()](bool front) {
      if (pet != nullptr) pet->Pause("quick", front);
    };
    quick_ = makePort(deps_.ports.quick, c, kMsgQuickFailed, quickFailure_);
  }

  // Update manager, in phase "idle".
  updates_ = makePort(deps_.ports.updates, portContext(), kMsgUpdatesFailed, updatesFailure_);
  hotkeys_ = std::make_unique<hotkey::HotkeyManager>(
      app_->services().shortcuts, status_.get(), *log_,
      [this](std::uint64_t user_time) { quickEntry(user_time); });
  // Tray; stored under mu_.
  auto tray = MakeTrayMenu(portContext(), menu_);
  {
    MutexLock l(mu_);
    tray_ = std::move(tray);
  }

  // Started by the desktop's own binding for the quick entry while no shell ran: the
  // quick entry opens once the ball page says the account is ready for it.
  if (launch_.is_quick) quickOnReady_ = true;
  started_.Open();

  hotkeys_->Register(store_->Snapshot().hotkey);
  idle_->Start();
  // What the update manager's start does first: clear the updater's stale staging and
  // keep the desktop's record of the installed program current.
  updates::removeStaleStaging(app_->services().process, *log_);
  updates::recordInstalledApp(app_->services().install_record, profile_, profile::kShellVersion,
                              *log_);
  if (updates_) {
    if (Status started = updates_->Start(); !started.ok()) {
      log_->Error("自动更新没能启动，这次运行不查新版", {{"error", started.error()}});
    }
  }

  app_->OnSuspend([this] {
    if (pet::PetPort* p = pet()) p->Pause("sleep", true);
  });
  app_->OnResume([this] {
    if (pet::PetPort* p = pet()) p->Pause("sleep", false);
    if (ball_) ball_->Emit("resumed", bridge::protocol::Body::Null());
    main_->Emit("resumed");
  });
  app_->OnShutdown([this] {
    if (ball_) ball_->LogOnExit();
  });

  showReleaseNotesOnce();
}

void DesktopApp::showReleaseNotesOnce() {
  if (profile::kShellVersion.empty()) return;
  if (store_->Snapshot().release_notes_shown_version == profile::kShellVersion) return;
  Status marked = store_->Change([](settings::Settings& s) {
    s.release_notes_shown_version = std::string(profile::kShellVersion);
  });
  if (!marked.ok()) {
    log_->Warn("没能记下已弹过本版更新内容，这次不弹", {{"error", marked.error()}});
    return;
  }
  if (dialog_) dialog_->ShowReleaseNotes();
}

void DesktopApp::refreshShellIcons() {
  auto self = app_->services().process.ProgramPath();
  if (!self.ok()) {
    log_->Warn("没能叫 Windows 重读图标，下次启动再试",
               {{"error", self.error().Wrap("找程序路径")}});
    return;
  }
  // On failure the marker stays unchanged, so the next start tries again.
  if (Status refreshed = app_->services().install_record.RefreshIcons(*self); !refreshed.ok()) {
    log_->Warn("没能叫 Windows 重读图标，下次启动再试", {{"error", refreshed.error()}});
    return;
  }
  Status marked = store_->Change([](settings::Settings& s) {
    s.icon_refreshed_version = std::string(profile::kShellVersion);
  });
  if (!marked.ok()) {
    log_->Warn("没能叫 Windows 重读图标，下次启动再试", {{"error", marked.error()}});
  }
}

void DesktopApp::quit() {
  started_.WhenOpen([this] { post([this] { (void)installUpdate("quit"); }); });
}

void DesktopApp::onSecondInstance(const std::vector<std::string>& args) {
  bool quick = false;
  for (const auto& a : args) {
    if (a == launch::kAutostartArg) return;
    if (a == launch::kQuickArg) quick = true;
  }
  if (quick) {
    quickEntry();
    return;
  }
  main_->Show();
}

void DesktopApp::onAway() {
  if (updates_) updates_->ApplyWhenIdle();
  if (ball_) ball_->Emit("quiet", bridge::protocol::Body::Null());
}

void DesktopApp::onNativeEvent(const host::NativeEvent& e) {
  using Kind = host::NativeEvent::Kind;
  switch (e.kind) {
    case Kind::DisplayChanged:
    case Kind::WorkAreaChanged:
      relocateBall();
      return;
    case Kind::MoveLoopEntered:
    case Kind::MoveLoopLeft:
      if (started_.IsOpen()) dispatchMoveLoop(e.window, e.kind == Kind::MoveLoopEntered);
      return;
    case Kind::Activate:
      if (!started_.IsOpen()) return;
      if (ball_ && ball_->OnActivate(e.window, e.active, e.by_click)) return;
      if (quick_) quick_->OnActivate(e.window, e.active);
      return;
  }
}

void DesktopApp::dispatchMoveLoop(host::NativeHandle handle, bool entering) {
  // The ball is asked first; what is not its window goes to the quick-entry window.
  if (ball_ && ball_->OnMoveLoop(handle, entering)) return;
  if (quick_) quick_->OnMoveLoop(handle, entering);
}

void DesktopApp::relocateBall() {
  MutexLock l(mu_);
  relocate_.Start(kRelocateDebounce, [this] {
    if (!started_.IsOpen() || !ball_) return;
    ball_->Relocate();
  });
}

}  // namespace cvl::app
