/*
 * Builds the GTK application and carries it from start-up through the main loop to shutdown.
 * NewApplication checks the session and opens the display, then the constructor wires screens,
 * shortcuts and desktop calls together. Run takes the single-instance lock, starts the bus
 * services and turns the loop; afterwards it runs the shutdown tasks and closes the windows. Work
 * that needs the UI thread goes through ui_, while application messages are posted to tasks_. The
 * window map and the task lists are shared under mu_, and their contents are copied out before
 * foreign code is called.
 */
#include "host/gtk/gtk_app.h"

#include <unistd.h>

#include <gtk/gtk.h>

#include "base/fs.h"
#include "host/gtk/gtk_window.h"
#include "host/xdg/folders.h"

#include <gdk/gdkx.h>

// Xlib's macros collide with our names.
#undef Status
#undef Bool

namespace cvl::host::gtk {

namespace {

// The process's own arguments, without the program name: what a later start hands
// to the running instance.
std::vector<std::string> OwnArguments() {
  // The kernel ends each argument with a NUL here. "app\0--x\0" is cut at positions 3 and 7 into
  // "app" and "--x", and dropping the program name leaves "--x". An empty argument stays in the
  // list as an empty string.
  auto read = fs::ReadFile("/proc/self/cmdline");
  // A failed read gives an empty list, so start-up goes on without arguments to hand over.
  std::string all = read.ok() ? std::move(*read) : std::string();
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// The self-update, with the highest version installed kept beside the settings. Plain
// http only where the application allows it for loopback hosts.
selfupdate::SelfUpdateOptions UpdaterOptions(const AppOptions& opts,
                                             std::function<Result<std::string>()> program_path,
                                             std::function<void()> end_application) {
  selfupdate::SelfUpdateOptions o;
  o.program_path = std::move(program_path);
  o.end_application = std::move(end_application);
  // Without a data folder both paths keep their defaults; joining them anyway would point at the
  // root directory.
  if (!opts.data_folder.empty()) {
    o.floor_file = opts.data_folder + "/update-floor";
    o.refused_file = opts.data_folder + "/update-refused";
  }
  o.hand_over = selfupdate::TakeHandOver();
  o.log = opts.logger;
  o.limits.allow_loopback_http = opts.allow_loopback_updates;
  return o;
}

}  // namespace

// Members are built in the order the header declares them, not the order of this list. updater_
// comes before process_, so the callback that asks process_ for the program path may run only
// after construction; screens_ can take x_events_ because that is declared earlier.
GtkApp::GtkApp(AppOptions opts, Executor& tasks, Clock& clock, std::unique_ptr<X11Desktop> desktop,
               SessionFacts session)
    : opts_(std::move(opts)),
      tasks_(tasks),
      clock_(clock),
      desktop_(std::move(desktop)),
      store_(NewFileStore(xdg::ConfigFolder(opts_.name))),
      updater_(UpdaterOptions(
                   opts_, [this] { return process_.ProgramPath(); }, [this] { Quit(); }),
               clock),
      lock_state_(tasks, opts_.logger),
      notifications_(tasks, clock, opts_.logger, [this](Task t) { PostToUi(std::move(t)); },
                     {opts_.display_name, opts_.app_id, opts_.icon_png}),
      tray_(tasks, clock, opts_.logger, [this](Task t) { PostToUi(std::move(t)); },
            {opts_.app_id, opts_.display_name, opts_.icon_png}),
      autostart_({opts_.app_id, opts_.display_name, opts_.app_id,
                  [this] { return process_.ProgramPath(); }, opts_.logger}),
      install_record_(opts_.app_id),
      contexts_(opts_),
      screens_(x_events_, [this](NativeEvent::Kind kind) REQUIRES(ui_thread) {
        // A monitor that came, went or changed its size may be filled now, or no longer.
        desktop_->FullscreenMayHaveChanged();
        NativeEvent e;
        e.kind = kind;
        RaiseNative(e);
      }) {
  // Lets desktop_ show one of the application's own windows by its native handle. The shared
  // pointer keeps the window alive after mu_ is released, and the lock must be released before the
  // wait: UI-thread code such as Forget takes mu_ too, and both sides would hang.
  desktop_->SetOwnShow([this](NativeHandle h) {
    std::shared_ptr<GtkWin> target;
    {
      MutexLock l(mu_);
      for (auto& [n, w] : windows_) {
        if (w->Handle() == h) target = w;
      }
    }
    // False covers both a handle that belongs to none of our windows and a UI thread that no
    // longer takes work.
    if (!target) return false;
    return RunOnUiAndWait([target]() REQUIRES(ui_thread) { target->ShowWithoutActivatingUi(); })
        .ok();
  });
  ui_thread.AssertHeld();
  // Both branches must set shortcuts_, because services() dereferences it without a check. Only a
  // Wayland session replaces the idle source of desktop_.
  if (session.is_wayland) {
    shortcuts_ = std::make_unique<PortalShortcuts>(tasks_, clock_, opts_.logger, opts_.app_id,
                                                   "打开快速记录");
    session_idle_ = std::make_unique<SessionIdle>(opts_.logger);
    desktop_->SetIdleSource([idle = session_idle_.get()] { return idle->Read(); });
  } else {
    shortcuts_ = std::make_unique<XShortcuts>(x_events_, tasks_, [this](Task t) {
      // Refused only once the loop has ended.
      static_cast<void>(RunOnUiAndWait(std::move(t)));
    });
  }
  x_events_.OnRootProperty([this](XEventHub::AtomId atom) { desktop_->RootPropertyChanged(atom); });
  x_events_.OnClientChange([this] { desktop_->FullscreenMayHaveChanged(); });
  // This closes a circle: desktop_ names the client windows, x_events_ follows them, and their
  // changes come back through OnClientChange to have the fullscreen state looked at again.
  desktop_->FollowClients([this](const std::vector<unsigned long>& clients) {
    ui_thread.AssertHeld();
    x_events_.FollowClients(clients);
  });
  desktop_->SetReportsPointerMotion(
      x_events_.OnPointerMotion([this] { desktop_->PointerMoved(); }));
  // The handler gets a bare pointer to this object, so the destructor has to disconnect it.
  g_signal_connect(gdk_screen_get_default(), "composited-changed", G_CALLBACK(OnCompositedChanged),
                   this);
  // The signal tells only of changes, so the present state is passed on once by hand.
  desktop_->CompositingChanged(gdk_screen_is_composited(gdk_screen_get_default()));
}

GtkApp::~GtkApp() {
  ui_thread.AssertHeld();
  // Windows close first, since closing them may still queue work that Finish has to deal with.
  CloseAll();
  // Work still queued goes now, while what it may touch is still there.
  ui_.Finish();
  desktop_->SetOwnShow(nullptr);
  g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), this);
  lock_state_.Stop();
  notifications_.Stop();
  tray_.Stop();
  // The order matters: sleep_ was made with a reference to the system bus, and the three services
  // stopped above were started on these buses, so the buses go after their users.
  sleep_.reset();
  system_bus_.reset();
  session_bus_.reset();
  instance_.reset();
}

// Works on a copy of the map. A close that reaches Forget would take mu_ and erase from windows_,
// which would deadlock under the lock or break the iteration. The copy also keeps each window
// alive until its CloseUi has returned.
void GtkApp::CloseAll() {
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> left;
  {
    MutexLock l(mu_);
    left = windows_;
  }
  for (auto& [n, w] : left) w->CloseUi(true);
}

Status GtkApp::Run() {
  // Checked before anything is touched, so a call from the wrong thread changes nothing.
  if (!OnUiThread()) return Error("事件循环只能在创建应用的线程上运行");
  ui_thread.AssertHeld();
  Status out = RunLoop();
  // Whether the loop turned or not, no caller may wait on it any more.
  ui_.Finish();
  // Still set when the loop ended before the idle source had its turn; removing it keeps Started
  // from being called later with this pointer.
  if (started_source_ != 0) g_source_remove(started_source_);
  started_source_ = 0;
  instance_.reset();
  return out;
}

int GtkApp::Started(void* self) {
  auto* app = static_cast<GtkApp*>(self);
  ui_thread.AssertHeld();
  // Cleared first, because the return value below makes GLib destroy the source, and Run must not
  // remove an id that is already gone.
  app->started_source_ = 0;
  std::vector<Task> started;
  {
    MutexLock l(app->mu_);
    // Copied so that the tasks run without mu_ and may register more themselves. A task added
    // after this copy is not run by this call.
    started = app->on_started_;
  }
  app->RunList(started);
  return G_SOURCE_REMOVE;
}

Status GtkApp::RunLoop() {
  if (!opts_.single_instance_key.empty()) {
    char cwd[4096];
    // A working directory that cannot be read, or does not fit the buffer, is handed over as an
    // empty string and does not stop the start.
    std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    auto on_second = [this](std::vector<std::string> args, std::string where) {
      if (!opts_.on_second_instance) return;
      tasks_.Post([f = opts_.on_second_instance, a = std::move(args),
                   c = std::move(where)]() mutable { f(std::move(a), std::move(c)); });
    };
    auto si = SingleInstance::Acquire(opts_.single_instance_key, OwnArguments(), dir, on_second);
    if (!si.ok()) return si.error().Wrap("单实例检查失败");
    // A successful but empty result means another instance took the arguments. Run then returns Ok
    // without turning the loop, and neither the start nor the shutdown tasks run.
    if (!*si) {
      if (opts_.logger) opts_.logger->Info("已有实例在运行，启动参数已交给它");
      return Ok();
    }
    instance_ = std::move(*si);
  }
  if (!ui_.Begin()) return Ok();
  WatchBuses();
  // Queued as an idle source, so the start tasks run from inside the loop and can rely on it
  // turning.
  started_source_ = g_idle_add(Started, this);
  ui_.Loop();

  ui_.Stop();
  std::vector<Task> shutdown;
  {
    MutexLock l(mu_);
    shutdown = on_shutdown_;
  }
  // The shutdown tasks come before CloseAll, so they can still find the windows that are open.
  RunList(shutdown);
  CloseAll();
  // Lets GLib handle what closing the windows left pending, without blocking. It stops as soon as
  // nothing is dispatched; the limit of 100 rounds keeps a source that is always ready from
  // holding up the exit.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return Ok();
}

void GtkApp::Quit() {
  ui_.Quit();
}

bool GtkApp::IsShuttingDown() {
  return ui_.IsShuttingDown();
}

void GtkApp::OnStarted(Task t) {
  MutexLock l(mu_);
  on_started_.push_back(std::move(t));
}
void GtkApp::OnSuspend(Task t) {
  MutexLock l(mu_);
  on_suspend_.push_back(std::move(t));
}
void GtkApp::OnResume(Task t) {
  MutexLock l(mu_);
  on_resume_.push_back(std::move(t));
}
void GtkApp::OnShutdown(Task t) {
  MutexLock l(mu_);
  on_shutdown_.push_back(std::move(t));
}

void GtkApp::RunList(std::vector<Task>& list) {
  for (auto& t : list) {
    // Empty tasks are skipped, since calling an empty std::function throws.
    if (t) t();
  }
}

Status GtkApp::RunOnUiAndWait(Task t) {
  return ui_.RunAndWait(std::move(t));
}

void GtkApp::PostToUi(Task t) {
  ui_.Post(std::move(t));
}

std::vector<Screen> GtkApp::Screens() {
  return screens_.All();
}

std::optional<Screen> GtkApp::PrimaryScreen() {
  return screens_.Primary();
}

std::optional<Screen> GtkApp::ScreenById(std::string_view id) {
  return screens_.ById(id);
}

Result<std::shared_ptr<Window>> GtkApp::CreateWindow(const WindowOptions& opts) {
  if (opts.name.empty()) return Error("建窗口失败：没有窗口名");
  std::shared_ptr<GtkWin> w;
  // The error that stands if the task below is refused or finds the queue stopped; capturing
  // locals by reference works because the call waits for the task.
  std::string error = "建窗口失败：应用已退出";
  (void)RunOnUiAndWait([&]() REQUIRES(ui_thread) {
    if (ui_.Stopped()) return;
    {
      MutexLock l(mu_);
      if (windows_.count(opts.name) != 0) {
        error = "建窗口失败：窗口名已被占用 " + opts.name;
        return;
      }
    }
    auto made = std::make_shared<GtkWin>(*this, opts);
    // Built before it enters the map, so FindWindow on another thread cannot return a half-made
    // window. The lock is not held meanwhile; windows_ gains entries only here, on the UI thread.
    made->Build();
    MutexLock l(mu_);
    windows_[opts.name] = made;
    w = made;
  });
  if (!w) return Error(error);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> GtkApp::FindWindow(std::string_view name) {
  MutexLock l(mu_);
  auto it = windows_.find(name);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

void GtkApp::Forget(GtkWin* w) {
  // Released after the lock: a window's destructor stops its timers, which waits for
  // an action that may be queueing UI work under this lock.
  std::shared_ptr<GtkWin> gone;
  MutexLock l(mu_);
  auto it = windows_.find(w->name());
  // The pointer is compared as well as the name, so a window can remove only its own entry, never
  // that of another window registered under the same name.
  if (it != windows_.end() && it->second.get() == w) {
    gone = std::move(it->second);
    windows_.erase(it);
  }
}

Status GtkApp::OpenInBrowser(std::string_view url) {
  if (url.empty()) return Error("打开浏览器失败：地址是空的");
  std::string u(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    std::string text = err != nullptr ? err->message : "未知错误";
    g_clear_error(&err);
    return Error("打开浏览器失败：" + text);
  }
  return Ok();
}

void GtkApp::Deliver(std::shared_ptr<Window> w, std::string message, OriginInfo origin) {
  if (!opts_.on_message) return;
  // The task holds a shared reference, so the window outlives its removal from the map until the
  // handler has run.
  tasks_.Post([f = opts_.on_message, w = std::move(w), m = std::move(message),
               o = std::move(origin)]() mutable { f(w, std::move(m), std::move(o)); });
}

void GtkApp::RaiseNative(const NativeEvent& e) {
  // Unlike messages, native events are told directly on the UI thread, so a slow handler holds up
  // the loop.
  if (opts_.on_native_event) opts_.on_native_event(e);
}

// Needs the loop to be about to turn: both buses connect later on this thread's main context, so
// the services are started on connections that are not up yet.
void GtkApp::WatchBuses() {
  system_bus_ = std::make_unique<Bus>(BusKind::System);
  session_bus_ = std::make_unique<Bus>(BusKind::Session);
  sleep_ = std::make_unique<SleepWatch>(*system_bus_, opts_.logger, [this](bool sleeping) {
    std::vector<Task> list;
    {
      MutexLock l(mu_);
      // Copied under the lock and run outside it, in the order of registration, at each change.
      list = sleeping ? on_suspend_ : on_resume_;
    }
    RunList(list);
  });
  lock_state_.Start(*system_bus_, *session_bus_);
  notifications_.Start(*session_bus_);
  tray_.Start(*session_bus_);
}

void GtkApp::OnCompositedChanged(GdkScreen* screen, gpointer self) {
  ui_thread.AssertHeld();
  auto* app = static_cast<GtkApp*>(self);
  // The windows first: a listener may look at them.
  std::vector<std::shared_ptr<GtkWin>> windows;
  {
    MutexLock l(app->mu_);
    for (auto& [name, w] : app->windows_) windows.push_back(w);
  }
  for (auto& w : windows) w->CompositingChanged();
  app->desktop_->CompositingChanged(gdk_screen_is_composited(screen));
}

Result<std::unique_ptr<Application>> NewApplication(AppOptions opts, Executor& message_tasks,
                                                    Clock& clock) {
  // Only X11 is supported: the desktop calls speak Xlib. In a Wayland session that
  // means XWayland, which must be there; a clear word beats the toolkit's refusal.
  SessionFacts session = ReadSession([](const char* name) { return g_getenv(name); });
  if (std::optional<std::string> missing = MissingXDisplay(session)) return Error(*missing);
  // An unset variable or a list that names x11, such as "wayland,x11", is left alone; plain
  // "wayland" is replaced. It has to happen before GTK opens the display below.
  if (const char* backend = g_getenv("GDK_BACKEND");
      backend != nullptr && std::string_view(backend).find("x11") == std::string_view::npos) {
    // A session that asks every program for Wayland would leave GDK nothing it may
    // open; this program and its web processes go through XWayland on purpose.
    g_setenv("GDK_BACKEND", "x11", TRUE);
  }
  // Said once per process: GDK copies the text on every call and never frees the copy
  // before.
  static const bool x11_only = (gdk_set_allowed_backends("x11"), true);
  (void)x11_only;
  // The checking form returns false when no display opens, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("GTK 初始化失败：打不开 X 显示 " + session.x_display +
                 (session.is_wayland ? "（Wayland 会话里它由 XWayland 提供）" : ""));
  }
  if (session.is_wayland && opts.logger != nullptr) {
    opts.logger->Info("Wayland 会话：桌面版经 XWayland 运行，全屏和指针只看得到 X 窗口",
                      {{"wayland_display", session.wayland_display},
                       {"session_type", session.session_type},
                       {"display", session.x_display}});
  }
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return Error("GTK 初始化失败：不是 X11 显示");
  // Opened by the name of the display GTK actually chose, so both talk to the same X server.
  auto desktop = CVL_TRY(X11Desktop::Open(gdk_display_get_name(d)));
  return std::unique_ptr<Application>(
      new GtkApp(std::move(opts), message_tasks, clock, std::move(desktop), session));
}

}  // namespace cvl::host::gtk
