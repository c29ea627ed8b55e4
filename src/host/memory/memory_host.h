#pragma once
// The in-memory window host: deterministic and scriptable. Tests add screens, move
// the pointer, change the foreground window, let pages post messages and read the
// scripts each page received. It calls back on the threads host.h names: without a
// running event loop the thread that drives it plays the UI thread, so every UI call
// runs at once on the caller's thread; with Run, UI work (window operations and the
// listeners they raise, native events, suspend and resume) runs on the loop's thread,
// and operations without a result are queued there without waiting.
#include <deque>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "host/host.h"
#include "host/memory/memory_services.h"
#include "host/window_events.h"

namespace cvl::host::memory {

class MemoryApplication;

// What a host tells of a message from the main frame of a page at `address` (a bare
// path is a page of the local asset origin): the address and the origin it names.
OriginInfo PageOrigin(std::string_view address);
// The same for a frame at `address` held by the main frame's page at `top_address`.
OriginInfo FrameOrigin(std::string_view address, std::string_view top_address);

class MemoryWindow final : public Window, public std::enable_shared_from_this<MemoryWindow> {
 public:
  MemoryWindow(MemoryApplication& app, WindowOptions opts, NativeHandle handle);

  const std::string& name() const override { return name_; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Close() override;
  void Minimise() override;
  void ShowMinimised() override;
  void Maximise() override;
  void ToggleMaximise() override;
  bool IsVisible() override;
  bool IsMinimised() override;
  bool IsMaximised() override;
  Rect Bounds() override;
  Rect PhysicalBounds() override;
  void SetPhysicalBounds(Rect r) override;
  std::optional<Screen> CurrentScreen() override;
  void SetUrl(std::string_view url) override;
  void LoadHeldPage() override;
  void Reload() override;
  void SetTitle(std::string_view title) override;
  void SetBackgroundColour(Rgba c) override;
  void RunScript(std::string_view script) override;
  void SetIgnoreMouseEvents(bool ignore) override;
  void SetInputRegion(InputRegion region) override;
  void SetClipRegion(InputRegion region) override;
  Status MoveNow(Point physical_top_left) override;
  NativeHandle Handle() override { return handle_; }
  ListenerId OnEvent(WindowEvent e, std::function<void()> listener) override;
  ListenerId HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) override;
  ListenerId OnPageLoad(PageLoadListener listener) override;
  void RemoveListener(ListenerId id) override;

  // --- driving the window from tests ---

  // A new document at `url` replaced the page (the page navigated, or a load of the
  // host's came in): scripts still waiting are dropped, the new document waits for its
  // runtime-ready message, and the page-load listeners hear of it.
  void CommitPage(std::string url);
  // The window's top-level load of `url` failed; the page stays what it was.
  void FailLoad(std::string url, std::string error);

  // The page posts a raw message; it reaches the application's message handler on a
  // task of its own (through the application's executor). Returns false when the host
  // swallowed it (the reserved prefix).
  bool PostFromPage(std::string message, std::optional<OriginInfo> origin);
  // The page posts from the address it shows, as its main frame (a bare path is a page
  // of the local asset origin).
  bool PostFromPage(std::string message);
  // Raises an event as the platform would, on the UI thread: hooks first, then,
  // unless a hook cancelled, listeners. Returns whether a hook cancelled it.
  bool Raise(WindowEvent e);
  // Whether the page has posted the runtime-ready message; scripts wait until then.
  void SetPageReady(bool ready);
  // The page's web process ends: scripts waiting for the page are lost, later ones wait
  // for the next page, and the window reports PageCrashed.
  void CrashPage();
  int ReloadCount();

  // Whether scripts are kept for Scripts(); a benchmark only counts them.
  void SetKeepScripts(bool keep);
  // Runs on the caller's thread as each RunScript call begins, before the host takes
  // the script: a test holds a writer there to see what others do meanwhile.
  void OnRunScript(std::function<void(std::string_view)> hook);
  std::size_t ScriptCount();
  std::vector<std::string> Scripts();      // every script run in the page, in order
  std::vector<std::string> TakeScripts();  // the same, clearing the record
  std::vector<std::string> Echoes();       // messages echoed back to the page
  // Scripts that were not run because the document was on neither the site origin
  // nor the local asset origin.
  int RefusedScripts();
  const WindowOptions& options() const { return opts_; }
  std::string Url();
  std::string Title();
  std::optional<Rgba> Background();
  bool IgnoresMouse();  // the input region is empty
  InputRegion Region();
  int DirectMoves();  // MoveNow calls that moved the window
  int UrlLoads();     // SetUrl calls
  // Whether the page of a window made with hold_page still waits for LoadHeldPage. The
  // page counts as there either way, as every page of this host does from creation.
  bool HoldsPage();
  int BoundsChanges();  // SetPhysicalBounds calls
  int RegionChanges();  // SetInputRegion and SetIgnoreMouseEvents calls
  // The last SetClipRegion.
  InputRegion ClipRegion();
  bool IsClosed();
  int ShowCount();
  int FocusCount();

 private:
  friend class MemoryApplication;
  // Runs `f` on the UI thread: at once when this is it, else queued without waiting.
  void OnUi(std::function<void(MemoryWindow&)> f);
  // Runs `f` on the UI thread and waits for it, behind whatever is queued there.
  template <class F>
  auto Ask(F f) -> decltype(f());
  MemoryApplication& app_;
  const std::string name_;
  const NativeHandle handle_;
  WindowOptions opts_;

  Mutex mu_;
  bool visible_ GUARDED_BY(mu_);
  bool minimised_ GUARDED_BY(mu_) = false;
  bool maximised_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool ready_ GUARDED_BY(mu_) = true;
  // A load of the host's (SetUrl) has started and its document has not come yet.
  bool host_load_ GUARDED_BY(mu_) = false;
  bool ready_before_load_ GUARDED_BY(mu_) = true;
  InputRegion region_ GUARDED_BY(mu_);
  InputRegion clip_ GUARDED_BY(mu_);
  int direct_moves_ GUARDED_BY(mu_) = 0;
  int url_loads_ GUARDED_BY(mu_) = 0;
  bool holds_page_ GUARDED_BY(mu_) = false;
  int bounds_changes_ GUARDED_BY(mu_) = 0;
  int region_changes_ GUARDED_BY(mu_) = 0;
  bool keep_scripts_ GUARDED_BY(mu_) = true;
  std::size_t script_count_ GUARDED_BY(mu_) = 0;
  int show_count_ GUARDED_BY(mu_) = 0;
  int focus_count_ GUARDED_BY(mu_) = 0;
  int reload_count_ GUARDED_BY(mu_) = 0;
  int refused_scripts_ GUARDED_BY(mu_) = 0;
  Rect physical_ GUARDED_BY(mu_);
  std::string url_ GUARDED_BY(mu_);
  std::string title_ GUARDED_BY(mu_);
  std::optional<Rgba> background_ GUARDED_BY(mu_);
  std::vector<std::string> scripts_ GUARDED_BY(mu_);
  std::vector<std::string> waiting_scripts_ GUARDED_BY(mu_);
  std::vector<std::string> echoes_ GUARDED_BY(mu_);
  std::function<void(std::string_view)> run_script_hook_ GUARDED_BY(mu_);
  WindowEvents events_;
};

class MemoryDesktop final : public Desktop {
 public:
  NativeHandle ForegroundWindow() override;
  bool SetForegroundWindow(NativeHandle w) override;
  bool IsWindow(NativeHandle w) override;
  bool IsWindowVisible(NativeHandle w) override;
  std::int64_t WindowProcessId(NativeHandle w) override;
  std::int64_t CurrentProcessId() override { return kOwnPid; }
  Result<Point> PointerPosition() override;
  // Fails unless ReportPointerMotion(true) came first: by default the pointer is polled.
  Status WatchPointerMotion(std::function<void()> listener) override;
  Result<Duration> IdleTime() override;
  Status MoveWindow(NativeHandle w, Point p) override;
  Status ShowWithoutActivating(NativeHandle w) override;
  Result<bool> IsFullscreenOn(NativeHandle w, const Screen& s) override;
  Status WatchForeground(std::function<void(NativeHandle)> listener) override;
  Result<PresentationState> Presentation() override;
  // Fails unless ReportFullscreenChanges(true) came first: by default the full-screen
  // state is sampled.
  Status WatchFullscreenChanges(std::function<void()> listener) override;
  bool IsCompositing() override;
  Status WatchCompositing(std::function<void(bool)> listener) override;

  static constexpr std::int64_t kOwnPid = 4242;

  // --- scripting the desktop ---
  // A window of another program (or of ours with pid kOwnPid).
  void AddForeignWindow(NativeHandle w, std::int64_t pid = 1000, bool visible = true);
  void RemoveWindow(NativeHandle w);
  void SetForeground(NativeHandle w);
  // A move of the pointer; watchers of its motion hear of it, on the calling thread,
  // unless `reported` is false (a warp the desktop keeps to itself).
  void SetPointer(Point p, bool reported = true);
  void ReportPointerMotion(bool on);
  void FailPointer(std::string error);  // reads fail until SetPointer
  void SetIdle(Duration d);
  void FailIdle(std::string error);
  // A full-screen window on the screen: `window`, or whichever window is asked about
  // when it is 0.
  void SetFullscreen(const std::string& screen_id, bool on, NativeHandle window = 0);
  void FailFullscreen(std::string error);
  // Whether WatchFullscreenChanges succeeds. Its watchers hear of every later call of
  // SetFullscreen, FailFullscreen, SetPresentation, FailPresentation and of a
  // foreground change, on the calling thread.
  void ReportFullscreenChanges(bool on);
  int PointerReads();
  std::vector<std::pair<NativeHandle, Point>> Moves();
  // Called whenever the foreground changes (by a test or by SetForegroundWindow).
  void OnForegroundChange(std::function<void(NativeHandle)> f);
  // WatchForeground fails with this text while it is set; empty clears.
  void FailWatchForeground(std::string error);
  int ForegroundWatchers();
  void SetPresentation(PresentationState state);
  void FailPresentation(std::string error);  // reads fail until SetPresentation
  // Windows shown through ShowWithoutActivating, in order.
  std::vector<NativeHandle> ShownWithoutActivating();
  // A compositing manager starts or stops (it runs at first); watchers hear of a
  // change, on the UI thread.
  void SetCompositing(bool on);

 private:
  friend class MemoryApplication;
  // Where watchers run: set by the application to its UI thread.
  void SetUiRunner(std::function<void(Task)> on_ui);
  void OnUi(Task t);
  void FullscreenMayHaveChanged() EXCLUDES(mu_);
  void RegisterOwn(NativeHandle w, std::function<bool()> visible);
  void UnregisterOwn(NativeHandle w);
  Mutex mu_;
  NativeHandle foreground_ GUARDED_BY(mu_) = 0;
  std::map<NativeHandle, std::pair<std::int64_t, bool>> foreign_ GUARDED_BY(mu_);
  std::map<NativeHandle, std::function<bool()>> own_ GUARDED_BY(mu_);
  Point pointer_ GUARDED_BY(mu_);
  std::string pointer_error_ GUARDED_BY(mu_);
  int pointer_reads_ GUARDED_BY(mu_) = 0;
  bool reports_motion_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> motion_watchers_ GUARDED_BY(mu_);
  Duration idle_ GUARDED_BY(mu_){};
  std::string idle_error_ GUARDED_BY(mu_);
  // Screen id to the full-screen window on it (0: any window).
  std::map<std::string, NativeHandle> fullscreen_ GUARDED_BY(mu_);
  std::string fullscreen_error_ GUARDED_BY(mu_);
  bool reports_fullscreen_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> fullscreen_watchers_ GUARDED_BY(mu_);
  std::vector<std::pair<NativeHandle, Point>> moves_ GUARDED_BY(mu_);
  std::function<void(NativeHandle)> on_foreground_ GUARDED_BY(mu_);
  std::vector<std::function<void(NativeHandle)>> foreground_watchers_ GUARDED_BY(mu_);
  std::string watch_error_ GUARDED_BY(mu_);
  PresentationState presentation_ GUARDED_BY(mu_);
  std::string presentation_error_ GUARDED_BY(mu_);
  std::vector<NativeHandle> shown_without_activating_ GUARDED_BY(mu_);
  bool compositing_ GUARDED_BY(mu_) = true;
  std::vector<std::function<void(bool)>> compositing_watchers_ GUARDED_BY(mu_);
  std::function<void(Task)> on_ui_ GUARDED_BY(mu_);
};

class MemoryStore final : public KeyValueStore {
 public:
  Result<std::optional<std::string>> Get(std::string_view place, std::string_view key) override;
  Status Set(std::string_view place, std::string_view key, std::string_view value) override;
  Status Delete(std::string_view place, std::string_view key) override;
  void FailWith(std::string error);  // every call fails while set; empty clears

 private:
  Mutex mu_;
  std::map<std::string, std::string> values_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
};

class MemoryApplication final : public Application {
 public:
  // `tasks` runs page messages (each on a task of its own); tests usually pass a
  // ManualExecutor or an InlineExecutor.
  MemoryApplication(AppOptions opts, Executor& tasks);
  ~MemoryApplication() override;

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
  Desktop& desktop() override { return desktop_; }
  KeyValueStore& store() override { return store_; }
  Services services() override { return services_.Record(); }

  // --- scripting ---
  MemoryDesktop& fake_desktop() { return desktop_; }
  MemoryStore& fake_store() { return store_; }
  MemoryServices& fake_services() { return services_; }
  const AppOptions& options() const { return opts_; }
  // Replaces the screens and, when asked, reports the change as the platform would.
  void SetScreens(std::vector<Screen> screens, bool report = false);
  // The platform reports a native event (on the UI thread).
  void RaiseNative(const NativeEvent& e);
  // The system goes to sleep or wakes up (listeners on the UI thread).
  void Suspend();
  void Resume();
  // A later instance started with these arguments (handled on a task).
  void SecondInstance(std::vector<std::string> args, std::string cwd = "/");
  std::shared_ptr<MemoryWindow> Get(std::string_view name);
  std::vector<std::string> OpenedUrls();
  void FailCreateWindow(std::string error);  // creation fails while set
  // Runs queued UI tasks when no loop is running; returns how many ran.
  size_t DrainUi();
  // The asset handler as a page request would reach it (on the UI thread).
  AssetResponse FetchAsset(std::string method, std::string path, std::string query = "");
  bool IsRunning();

  // A screen of `w`×`h` physical pixels at (x, y) with the given scale; the work area
  // leaves `taskbar` physical pixels at the bottom.
  static Screen MakeScreen(std::string id, std::int64_t x, std::int64_t y, std::int64_t w,
                           std::int64_t h, double scale = 1.0, bool primary = false,
                           std::int64_t taskbar = 40);

 private:
  friend class MemoryWindow;
  void Deliver(std::shared_ptr<MemoryWindow> w, std::string message, std::optional<OriginInfo> o);
  void Forget(MemoryWindow* w);
  void RunCallbacks(std::vector<Task>& list);
  // Runs `t` on the UI thread: at once when this is it, else queued without waiting.
  void OnUi(Task t);

  AppOptions opts_;
  Executor& tasks_;
  MemoryDesktop desktop_;
  MemoryStore store_;
  MemoryServices services_;

  Mutex mu_;
  CondVar cv_;
  std::vector<Screen> screens_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<MemoryWindow>> windows_ GUARDED_BY(mu_);
  std::vector<Task> on_started_ GUARDED_BY(mu_), on_suspend_ GUARDED_BY(mu_),
      on_resume_ GUARDED_BY(mu_), on_shutdown_ GUARDED_BY(mu_);
  std::deque<Task> ui_queue_ GUARDED_BY(mu_);
  std::vector<std::string> opened_ GUARDED_BY(mu_);
  std::string create_error_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  std::thread::id ui_thread_ GUARDED_BY(mu_);
  NativeHandle next_handle_ GUARDED_BY(mu_) = 0x1000;
};

}  // namespace cvl::host::memory
