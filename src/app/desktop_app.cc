#include "app/desktop_app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "assets/assets.h"
#include "bridge/protocol/rules.h"

namespace cvl::app {

namespace {
constexpr Duration kRelocateDebounce = std::chrono::milliseconds(500);
}  // namespace

Result<std::string> UserCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                         pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return Error("找不到用户缓存目录：没有 XDG_CACHE_HOME，也没有家目录");
  return home + "/.cache";
}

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

Error NotWired() { return Error(std::string(kMsgNotWired)); }

DesktopApp::DesktopApp(Deps deps)
    : deps_(std::move(deps)),
      clock_(*deps_.clock),
      tasks_(*deps_.tasks),
      profile_(profile::Current()),
      started_(tasks_),
      relocate_(*deps_.clock) {}

DesktopApp::~DesktopApp() {
  // Timers first: each waits for an action in progress, which may still use the
  // components below.
  relocate_.Stop();
  if (status_) status_->Stop();
  tasks_.Close();
  {
    MutexLock l(mu_);
    live_ = nullptr;
  }
  idle_.reset();
  pointer_.reset();
  main_.reset();
  app_.reset();
  // The host's events may have asked for a relocation meanwhile; none comes after it.
  relocate_.Stop();
  bridge_.reset();
  status_.reset();
}

void DesktopApp::GuardedTasks::Post(Task task) {
  inner_.Post([life = life_, task = std::move(task)] {
    {
      MutexLock l(life->mu);
      if (!life->alive) return;
      ++life->running;
    }
    task();
    {
      MutexLock l(life->mu);
      --life->running;
    }
    life->cv.NotifyAll();
  });
}

void DesktopApp::GuardedTasks::Close() {
  MutexLock l(life_->mu);
  life_->alive = false;
  life_->cv.Wait(life_->mu, [this]() NO_THREAD_SAFETY_ANALYSIS { return life_->running == 0; });
}

void DesktopApp::await(std::string call) {
  MutexLock l(mu_);
  ++awaited_[call];
}

int DesktopApp::awaited(std::string_view call) {
  MutexLock l(mu_);
  auto it = awaited_.find(call);
  return it == awaited_.end() ? 0 : it->second;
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
  // The updater's file-swapping mode belongs to the update manager's host service,
  // which this build does not have; a normal start goes straight on.

  // Data folder, log file and the process-wide logger.
  auto cache = deps_.cache_folder ? deps_.cache_folder() : UserCacheFolder();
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

  // The state publisher. The autostart reader asks the autostart
  // switch when there is one; until then autostart counts as off.
  status_ = std::make_unique<bridge::ShellStatus>(
      store_.get(), launch_.is_autostart, launch_.relaunch, []() -> Result<bool> { return false; },
      clock_, log_.get());
  status_->SetOnPublish([this](const bridge::Snapshot& s) { onStatusPublished(s); });
  store_->SetOnChange([this](const settings::Settings&) { status_->Publish(); });

  bridge_ = CVL_TRY(bridge::Bridge::New(profile_.start_origin, status_.get(), handlers(), log_.get()));

  // The notification service belongs here, before the window host that carries it.
  auto fallback = CVL_TRY(assets::FallbackAssets::New(profile_.start_origin));

  host::AppOptions opts;
  opts.name = profile_.app_name;
  opts.logger = log_.get();
  opts.data_folder = (std::filesystem::path(dataFolder_) / "WebView2").string();
  opts.single_instance_key = profile_.app_id;
  opts.on_second_instance = [this](std::vector<std::string> args, std::string) {
    started_.WhenOpen([this, args = std::move(args)] { onSecondInstance(args); });
  };
  opts.assets = fallback.Middleware(nullptr);
  opts.on_message = [this](const std::shared_ptr<host::Window>& window, std::string message,
                           std::optional<host::OriginInfo> origin) {
    started_.WhenOpen([this, window, message = std::move(message), origin = std::move(origin)] {
      receive(window, message, origin);
    });
  };
  opts.on_native_event = [this](const host::NativeEvent& e) { onNativeEvent(e); };
  app_ = CVL_TRY(deps_.host(std::move(opts)));
  {
    MutexLock l(mu_);
    live_ = app_.get();
  }
  // The pointer watcher reads the host's desktop, so it comes with the host.
  pointer_ = std::make_unique<system::PointerWatcher>(app_->desktop(), clock_);

  // The autostart switch over the host's autostart manager goes here.

  if (!loaded.existed) firstRun();

  if (store_->Snapshot().icon_refreshed_version != profile::kShellVersion) {
    post([this] { refreshShellIcons(); });
  }

  // The notifier over the notification service goes here, with openFromNotification
  // as its click callback.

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
  // Turning autostart on needs the autostart switch.
  log_->Warn("第一次运行没能打开开机自启", {{"error", NotWired()}});
  Status written = store_->Change([](settings::Settings& s) {
    s.release_notes_shown_version = std::string(profile::kShellVersion);
  });
  if (!written.ok()) {
    log_->Warn("建设置文件失败，下次启动仍按第一次运行", {{"error", written.error()}});
  }
}

void DesktopApp::start(bool is_autostart, std::optional<settings::Relaunch> relaunch) {
  plan_ = DecideStart(is_autostart, relaunch);

  // Tip window.
  // Update dialog, with CheckNow of the update manager and installUpdate("foreground").

  // The page-window registry comes first: the main window joins it.
  focus_ = std::make_unique<windows::FocusTracker>(*app_, clock_, *log_);
  windows::MainWindowDeps mainDeps;
  mainDeps.app = app_.get();
  mainDeps.bridge = bridge_.get();
  mainDeps.store = store_.get();
  mainDeps.focus = focus_.get();
  mainDeps.clock = &clock_;
  mainDeps.log = log_.get();
  mainDeps.tips = nullptr;  // the tip window's Show goes here
  mainDeps.quit = [this] { quit(); };
  auto made = windows::NewMainWindow(std::move(mainDeps), plan_.main_path, plan_.show_main, profile_);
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

  // Extra windows.
  // Menu window, pausing the pet with "menu" while the ball's menu is open.

  idle_ = std::make_unique<system::IdleClock>(app_->desktop(), clock_, *log_, [this] { onAway(); });

  // Ball window.

  focus_->trackForeground();
  // Quick-entry window, 420 by 320, anchored on the ball, pausing the pet with "quick".

  // Update manager, in phase "idle".
  // Hotkey manager, with quickEntry as its press action, in state "off".
  // Tray, from a snapshot with no window; stored under mu_.

  started_.Open();

  // Register the hotkey from the settings.
  idle_->Start();
  // Start the update manager; on failure Error "自动更新没能启动，这次运行不查新版".

  app_->OnSuspend([this] { await("pet.Pause sleep on"); });
  app_->OnResume([this] {
    await("pet.Pause sleep off");
    await("ball.Emit resumed");
    main_->Emit("resumed");
  });
  // The ball's LogOnExit goes to the host's shutdown callbacks.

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
  await("dialog.ShowReleaseNotes");
}

void DesktopApp::refreshShellIcons() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log_->Warn("没能叫 Windows 重读图标，下次启动再试",
               {{"error", Error("找程序路径：" + ec.message())}});
    return;
  }
  // Asking the system to reread the program's icon needs the shell-icon service; the
  // marker stays unchanged so the next start tries again.
  log_->Warn("没能叫 Windows 重读图标，下次启动再试", {{"error", NotWired()}});
}

void DesktopApp::quit() {
  started_.WhenOpen([this] { post([this] { (void)installUpdate("quit"); }); });
}

void DesktopApp::onSecondInstance(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == launch::kAutostartArg) return;
  }
  main_->Show();
}

void DesktopApp::onAway() {
  await("updates.ApplyWhenIdle");
  await("ball.Emit quiet");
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
      if (started_.IsOpen()) await("quick.OnActivate");
      return;
  }
}

void DesktopApp::dispatchMoveLoop(host::NativeHandle handle, bool entering) {
  (void)handle;
  // The ball is asked first; what is not its window goes to the quick-entry window.
  await(entering ? "ball.OnMoveLoop enter" : "ball.OnMoveLoop leave");
}

void DesktopApp::relocateBall() {
  MutexLock l(mu_);
  relocate_.Start(kRelocateDebounce, [this] {
    if (!started_.IsOpen()) return;
    await("ball.Relocate");
  });
}

}  // namespace cvl::app
