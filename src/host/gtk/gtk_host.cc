// The application and its windows: GTK 3 toplevels, each holding one WebKitGTK view,
// all driven from the GLib main loop of the thread that created the application.
#include "host/gtk/gtk_host.h"
#include "host/window_events.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "host/gtk/bus.h"
#include "host/gtk/page_runtime.h"
#include "host/gtk/process_facts.h"
#include "host/gtk/session_lock.h"
#include "host/gtk/sleep_watch.h"
#include "host/gtk/x11_desktop.h"
#include "host/input_region.h"
#include "host/services.h"
#include "host/unavailable.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

// Xlib's macros collide with our names.
#undef Status
#undef Bool

namespace cvl::host::gtk {

namespace {

// Compares the scheme alone, ignoring case, and leaves host and path unchecked. The length test
// comes first because it is what makes reading the character after the scheme valid; a string that
// is just the scheme with no colon fails it.
bool IsAssetUri(std::string_view uri) {
  return uri.size() > kAssetScheme.size() && uri[kAssetScheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.data(), kAssetScheme.data(), kAssetScheme.size()) == 0;
}

// Blank documents belong to neither the shell nor the site, so OnDecidePolicy lets both kinds of
// view load them. An address that the engine reports as null arrives here as an empty string and
// counts as blank too.
bool IsBlank(std::string_view uri) {
  return uri == "about:blank" || uri.empty();
}

// Takes ownership of a string allocated by GLib: copies it, then frees it, so the caller must not
// touch the pointer again. Null gives an empty string, and g_free accepts null.
std::string TakeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// Reads one string property of a message object. A property that is missing or of another type
// gives an empty string instead of a converted one, so a page sending a number where text is
// expected cannot have it read as text. The property value is a new reference and is released
// here.
std::string JsString(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) out = TakeString(jsc_value_to_string(v));
  if (v != nullptr) g_object_unref(v);
  return out;
}

// Reads an array of strings, at most 64 entries, so that a page cannot make the UI thread walk a
// list of any length it claims. An entry that is not a string becomes an empty one instead of
// being skipped, which keeps positions: ["a", 5, "b"] gives "a", "", "b". OnScriptMessage relies
// on the position of the last entry.
std::vector<std::string> JsStrings(JSCValue* obj, const char* name) {
  std::vector<std::string> out;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  if (v != nullptr && jsc_value_is_array(v)) {
    JSCValue* n = jsc_value_object_get_property(v, "length");
    std::int32_t count = n != nullptr && jsc_value_is_number(n) ? jsc_value_to_int32(n) : 0;
    if (n != nullptr) g_object_unref(n);
    for (std::int32_t i = 0; i < count && i < 64; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(v, static_cast<guint>(i));
      out.push_back(item != nullptr && jsc_value_is_string(item)
                        ? TakeString(jsc_value_to_string(item))
                        : std::string());
      if (item != nullptr) g_object_unref(item);
    }
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// True for a real JavaScript true alone. A missing property, the number 1 or the text "true" gives
// false, so a malformed message counts as not coming from the main frame.
bool JsBool(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  bool out = v != nullptr && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v != nullptr) g_object_unref(v);
  return out;
}

// The origin an address names, written as the engine writes origins
// ("scheme://host[:port]"); empty when the address has no host.
std::string AddressOrigin(const std::string& address) {
  // A parse failure gives the same empty result as an address without a host. MayRunScripts
  // compares the result with an origin from the allowed list, so an address that cannot be read
  // matches none of the origins listed there.
  GUri* u = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (u == nullptr) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme != nullptr && host != nullptr && host[0] != '\0') {
    // Schemes compare without regard to case, but the caller compares whole strings, so the scheme
    // is brought to lower case first. The host is taken as it stands.
    gchar* lower = g_ascii_strdown(scheme, -1);
    out = std::string(lower) + "://";
    g_free(lower);
    std::string h = host;
    out += h.find(':') != std::string::npos ? "[" + h + "]" : h;
    // GLib reports -1 when the address names no port, so nothing is added then.
    if (g_uri_get_port(u) > 0) out += ":" + std::to_string(g_uri_get_port(u));
  }
  g_uri_unref(u);
  return out;
}

// Whether a graphics device the engine can draw with is there.
bool HasRenderNode() {
  // Looks for entries such as renderD128, the names the Linux kernel gives to render nodes. A
  // missing or unreadable folder counts as no device. The answer is taken once, in the GtkApp
  // constructor, and decides whether BuildView turns hardware acceleration off.
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) found |= g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

// A JSON list of strings, for the page script.
std::string JsonList(const std::vector<std::string>& items) {
  // Quotes and backslashes get a backslash in front and control characters are dropped, which is
  // enough to keep each item inside its quotes. The items a and b"c give ["a","b\"c"]. The comma
  // test works because the text is longer than the opening bracket once the first item is in.
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The engine's reasons for a failed load that are no failure of the page: another
// load or the shell replaced it, or a policy of the host's own stopped it.
bool IsPageFailure(const GError* error) {
  // A load-failed signal without an error object is not reported as a failure either.
  if (error == nullptr) return false;
  // Cancelling is the one network error that is left out, since a new navigation cancels the one
  // before it. Within the policy errors it is the other way round: a restricted port is the one
  // case that counts, because no other load follows it and the window would stay without a page.
  if (error->domain == WEBKIT_NETWORK_ERROR) return error->code != WEBKIT_NETWORK_ERROR_CANCELLED;
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT;
  }
  if (error->domain == WEBKIT_PLUGIN_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) return false;
  return true;  // TLS and transport errors of the lower layers
}

// Logical to physical pixels, rounded to the nearest with halves going away from zero: 101 at
// scale 1.5 is 151.5 and becomes 152, and -101 becomes -152.
std::int64_t RoundScaled(std::int64_t v, double scale) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * scale));
}

// Physical to logical pixels. It is no exact inverse of RoundScaled: at scale 2 the physical 301
// becomes 151 logical, which scales back to 302. Bounds set through SetPhysicalBounds can
// therefore read back a pixel off.
std::int64_t Unscaled(std::int64_t v, double scale) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) / scale));
}

GdkWindowTypeHint TypeHint(WindowTypeHint hint) {
  switch (hint) {
    case WindowTypeHint::Dialog:
      return GDK_WINDOW_TYPE_HINT_DIALOG;
    case WindowTypeHint::Utility:
      return GDK_WINDOW_TYPE_HINT_UTILITY;
    case WindowTypeHint::PopupMenu:
      return GDK_WINDOW_TYPE_HINT_POPUP_MENU;
    case WindowTypeHint::Notification:
      return GDK_WINDOW_TYPE_HINT_NOTIFICATION;
    case WindowTypeHint::Normal:
      break;
  }
  return GDK_WINDOW_TYPE_HINT_NORMAL;
}

// The process's own arguments, without the program name: what a later start hands
// to the running instance.
std::vector<std::string> OwnArguments() {
  // The kernel ends each argument with a zero byte, so cutting at those bytes keeps spaces and
  // empty arguments intact: "app\0--x\0\0" splits into "app", "--x" and "", and after the program
  // name is removed "--x" and "" remain. If the file cannot be read the list is empty and the
  // start goes on without arguments.
  auto read = fs::ReadFile("/proc/self/cmdline");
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

}  // namespace

std::string ResolveUrl(std::string_view url) {
  // A path of the host's own, such as "/offline", gets the asset origin put in front. Two leading
  // slashes mark an address that names its own host, so "//host/x" passes through unchanged, as do
  // full addresses and the empty string. A lone "/" is a path.
  if (url.size() >= 1 && url[0] == '/' && (url.size() < 2 || url[1] != '/')) {
    return std::string(kAssetOrigin) + std::string(url);
  }
  return std::string(url);
}

class GtkApp;

// ---------------------------------------------------------------- window

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  // Only fills members. Build makes the widgets and has to be called afterwards on the UI thread,
  // once a shared_ptr owns the object, because the signal handlers it connects use
  // shared_from_this and weak_from_this.
  GtkWin(GtkApp& app, WindowOptions opts);
  ~GtkWin() override;

  const std::string& name() const override { return name_; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Close() override;
  void Minimise() override;
  void Maximise() override;
  void ToggleMaximise() override;
  bool IsVisible() override;
  bool IsMinimised() override;
  bool IsMaximised() override;
  Rect Bounds() override;
  // The shared geometry read behind Bounds and PhysicalBounds. It must already be on the UI
  // thread, so callers that start elsewhere go through RunOnUiAndWait first.
  Rect LogicalBoundsOnUi();
  Rect PhysicalBounds() override;
  void SetPhysicalBounds(Rect r) override;
  std::optional<Screen> CurrentScreen() override;
  void SetUrl(std::string_view url) override;
  void Reload() override;
  void SetTitle(std::string_view title) override;
  void SetBackgroundColour(Rgba c) override;
  void RunScript(std::string_view script) override;
  void SetIgnoreMouseEvents(bool ignore) override;
  void SetInputRegion(InputRegion region) override;
  Status MoveNow(Point physical_top_left) override;
  NativeHandle Handle() override { return handle_.load(); }
  ListenerId OnEvent(WindowEvent e, std::function<void()> listener) override;
  ListenerId HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) override;
  ListenerId OnPageLoad(PageLoadListener listener) override;
  void RemoveListener(ListenerId id) override;

  // --- UI thread ---
  void Build();
  // Closes the window; at shutdown hooks run but cannot keep it.
  void CloseUi(bool forced);
  void ShowWithoutActivatingUi();
  bool closed() const { return closed_.load(); }

 private:
  // Runs hooks, then (unless one cancelled) listeners. Returns whether cancelled.
  // A forced event cannot be cancelled: its listeners always run.
  bool Raise(WindowEvent e, bool forced = false);
  // Runs `f` on the UI thread: at once when this is it, else queued without waiting.
  void OnUi(std::function<void(GtkWin&)> f);
  // Before reading geometry on the UI thread: direct moves, made on another display
  // connection, must have reached the display first.
  void CatchUpDirectMoves();
  void BuildView(bool shell);
  void Navigate(const std::string& uri);
  void RunScriptUi(const std::string& script);
  void SetReady(bool ready);
  void LoadStarting();
  void Committed();
  void DropHeld(bool (*stale)(std::uint64_t script_doc, std::uint64_t doc));
  // Whether a runtime-ready message comes from the main frame's current document and
  // that document may receive scripts.
  bool MayRunScripts(const std::string& address, const std::string& origin);
  void ApplyInputShape();
  void ApplySize(std::int64_t w, std::int64_t h);
  void ApplyBackground();
  double Scale();
  void Settle();
  void WatchMoveLoop();
  void Native(NativeEvent::Kind kind, bool active = false, bool by_click = false);

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnHide(GtkWidget*, gpointer self);
  static void OnMapped(GtkWidget*, gpointer self);
  static void OnUnmapped(GtkWidget*, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent e, gchar* uri, GError* error,
                               gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType t, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static void OnCrashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  GtkApp& app_;
  const std::string name_;
  WindowOptions opts_;  // UI thread after construction
  // Written once by Build when the window is realized and 0 until then. It is atomic because
  // Handle, MoveNow and the application's search by handle read it from other threads. The number
  // stays after closing, so it says nothing about whether the window still exists; `closed_` does.
  std::atomic<NativeHandle> handle_{0};
  // Set once, by CloseUi while it holds `move_mu_`, and not cleared again. MoveNow tests it under
  // the same mutex, which is what makes the test hold until its move has been sent.
  std::atomic<bool> closed_{false};
  // Direct moves: the window is on screen (moved at once) or not (moved through the
  // UI thread); `move_mu_` keeps the native window alive during a move.
  std::atomic<bool> mapped_{false};
  // Set after each direct move and cleared by whoever then syncs the desktop connection. Reads of
  // the geometry thus pay for a round trip to the display only when a direct move came before
  // them.
  std::atomic<bool> direct_moved_{false};
  Mutex move_mu_;

  WindowEvents events_;

  // UI thread only.
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Which of the two web contexts the current view belongs to. Navigate compares it with the kind
  // of the new address, and OnDecidePolicy uses it to stop a page from crossing over by itself.
  bool shell_view_ = false;
  // True once the current main-frame document has sent its runtime-ready message and passed
  // MayRunScripts. Until then RunScriptUi holds scripts back in `held_`.
  bool ready_ = false;
  // Between the start of a main-frame load and its commit the old document may stay
  // (a failed or cancelled load): whether it was ready is kept to restore it then.
  bool uncommitted_ = false;
  bool ready_before_load_ = false;
  // The main frame's documents are numbered as they commit; each held script carries
  // the number of the document it was written for. While a load of the host's own
  // is pending, scripts are for the document it brings.
  struct HeldScript {
    std::uint64_t doc;
    std::string text;
  };
  // 0 until the first commit. A script sent while a host load is pending gets `doc_` + 1. With
  // document 3 showing, SetUrl followed by RunScript holds the script for 4; the commit makes
  // `doc_` 4 and the script runs when that document reports ready.
  std::uint64_t doc_ = 0;
  bool host_load_ = false;
  // The address at the moment of commit. The view's own address can already name a later
  // navigation, so MayRunScripts checks against this copy.
  std::string doc_uri_;
  std::vector<HeldScript> held_;
  InputRegion region_;
  // A left press in the view that has not been released or used up by a drag. The page's drag
  // message arrives some time after the press itself, so `press_` keeps the event whose
  // coordinates and time the drag must start from.
  bool have_press_ = false;
  GdkEventButton press_{};
  // Until the first configure event there is nothing to compare with, so that event merely records
  // the starting geometry and is not taken for a move or a resize.
  bool have_geometry_ = false;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  bool moved_ = false, resized_ = false;
  // True from the start of a title drag until the left button is found released. Settle reports
  // nothing in between, so a pause in the middle of a drag does not count as its end.
  bool in_move_loop_ = false;
  Timer settle_;
  Timer move_loop_;
};

// ---------------------------------------------------------------- application

class GtkApp final : public Application {
 public:
  GtkApp(AppOptions opts, Executor& tasks, Clock& clock, std::unique_ptr<X11Desktop> desktop);
  ~GtkApp() override;

  Status Run() override;
  void Quit() override;
  bool IsShuttingDown() override;
  void OnStarted(Task t) override;
  void OnSuspend(Task t) override;
  void OnResume(Task t) override;
  void OnShutdown(Task t) override;
  void RunOnUiAndWait(Task t) override;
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
    return {tray_, notifications_, shortcuts_, autostart_, updater_, process_, lock_state_};
  }

  // --- for windows, UI thread ---
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }
  WebKitWebContext* context(bool shell) { return shell ? shell_ctx_ : site_ctx_; }
  WebKitWebView* shell_anchor() { return shell_anchor_; }
  bool software_rendering() const { return software_rendering_; }
  Clock& clock() { return clock_; }
  Logger* logger() { return opts_.logger; }
  X11Desktop& x11() { return *desktop_; }
  // The origins whose documents get the page API and scripts: the site's and ours.
  const std::vector<std::string>& script_origins() const { return script_origins_; }
  const std::string& main_script() const { return main_script_; }
  void Deliver(std::shared_ptr<Window> w, std::string message, OriginInfo origin);
  void RaiseNative(const NativeEvent& e);
  void Forget(GtkWin* w);
  std::optional<Screen> ScreenOfMonitor(GdkMonitor* m);

 private:
  // Moves in one direction: Before until Run enters the loop, Running while it turns, Stopping
  // while Run winds down, Done after that. From Stopping on, Enqueue refuses work.
  enum class Phase { Before, Running, Stopping, Done };
  // One queued piece of UI work. It is shared between the queue and a caller that may be waiting,
  // so it lives until both have let go. `done` has its own mutex, so waiting does not hold the
  // application's `mu_`.
  struct UiCall {
    Task task;
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  // The single way onto the UI thread from elsewhere. With `wait` it returns after the task has
  // run, or at once without running it when the application is stopping. Callers must therefore
  // set their results to a sensible default first.
  void Enqueue(Task t, bool wait);
  static gboolean DrainUi(gpointer self);
  void RefreshScreens();
  void ScreensChanged(NativeEvent::Kind kind);
  void RunList(std::vector<Task>& list);
  void WatchBuses();
  static void OnMonitorsChanged(GdkScreen*, gpointer self);
  static void OnCompositedChanged(GdkScreen* screen, gpointer self);
  static void OnMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self);
  static GdkFilterReturn RootFilter(GdkXEvent* xev, GdkEvent*, gpointer self);
  static void OnAsset(WebKitURISchemeRequest* request, gpointer self);

  AppOptions opts_;
  Executor& tasks_;
  Clock& clock_;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<KeyValueStore> store_;
  // The thread that constructs the application becomes the UI thread for good. Run refuses any
  // other, and OnUiThread decides by it whether work runs at once or is queued.
  const std::thread::id ui_thread_;

  // Desktop services; those without a backend here yet say so.
  UnavailableTray tray_{"这个桌面宿主还不会放托盘图标"};
  UnavailableNotifications notifications_{"这个桌面宿主还不会弹系统通知"};
  UnavailableShortcuts shortcuts_{"这个桌面宿主还不会登记全局快捷键"};
  UnavailableAutostart autostart_{"这个桌面宿主还不会设开机自启"};
  UnavailableUpdater updater_{"这个桌面宿主还不会自我更新"};
  LinuxProcess process_;
  SessionLockState lock_state_;

  // UI thread only.
  WebKitWebContext* site_ctx_ = nullptr;
  WebKitWebContext* shell_ctx_ = nullptr;
  // A view that is never shown, holding the shell pages' web process from the start.
  GtkWidget* shell_anchor_window_ = nullptr;
  WebKitWebView* shell_anchor_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Index i here and in `screens_` stand for the same monitor. RefreshScreens replaces both
  // together; ScreenOfMonitor searches this list by pointer and returns the entry at the same
  // index.
  std::vector<GdkMonitor*> monitors_;  // in the order of screens_
  Atom workarea_atom_ = 0;
  // The buses are declared before the watchers that are given references to them. The destructor
  // resets the watchers first and the buses after.
  std::unique_ptr<Bus> system_bus_;
  std::unique_ptr<Bus> session_bus_;
  std::unique_ptr<SleepWatch> sleep_;
  std::unique_ptr<SingleInstance> instance_;
  std::vector<std::string> script_origins_;
  std::string main_script_;
  bool software_rendering_ = false;

  Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::Before;
  // Set by Quit in any phase. Before Run it makes Run return at once; afterwards IsShuttingDown
  // reports it, even while the loop is still finishing its turn.
  bool quit_requested_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<UiCall>> ui_queue_ GUARDED_BY(mu_);
  // True while a DrainUi source is scheduled, so a burst of calls shares one source. It changes
  // under the same lock as the queue: a call is either seen by the drain that is running or arms a
  // new one.
  bool drain_armed_ GUARDED_BY(mu_) = false;
  std::vector<Screen> screens_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_ GUARDED_BY(mu_);
  std::vector<Task> on_started_ GUARDED_BY(mu_), on_suspend_ GUARDED_BY(mu_),
      on_resume_ GUARDED_BY(mu_), on_shutdown_ GUARDED_BY(mu_);
  bool display_change_pending_ GUARDED_BY(mu_) = false;
};

// ---------------------------------------------------------------- window: any thread

GtkWin::GtkWin(GtkApp& app, WindowOptions opts)
    : app_(app),
      name_(opts.name),
      opts_(std::move(opts)),
      settle_(app.clock()),
      move_loop_(app.clock()) {
  // The listener given in the options is registered before Build starts the first load, so it also
  // hears about that one.
  if (opts_.on_page_load) events_.OnPageLoad(opts_.on_page_load);
}

GtkWin::~GtkWin() {
  // The timers' actions hold weak references to the window, so they cannot bring it back once it
  // is being destroyed. Stopping waits for an action that is running, which is why the last
  // reference must not be dropped while holding a lock such an action takes.
  settle_.Stop();
  move_loop_.Stop();
}

// On the UI thread the effect is there when the call returns; from other threads it comes later,
// in the order of the calls. The queued task holds a strong reference, so the object outlives the
// wait. The window may still have been closed meanwhile, which is why the callbacks test `win_`
// themselves or call something that does.
void GtkWin::OnUi(std::function<void(GtkWin&)> f) {
  if (app_.OnUiThread()) {
    f(*this);
    return;
  }
  app_.PostToUi([self = shared_from_this(), f = std::move(f)] { f(*self); });
}

void GtkWin::Show() {
  OnUi([](GtkWin& w) {
    if (w.win_ == nullptr) return;
    gtk_widget_show(w.win_);
    // The region may have been set while the window was hidden, so it is applied again once the
    // window is shown.
    w.ApplyInputShape();
  });
}

void GtkWin::Hide() {
  OnUi([](GtkWin& w) {
    if (w.win_ != nullptr) gtk_widget_hide(w.win_);
  });
}

void GtkWin::Focus() {
  OnUi([](GtkWin& w) {
    if (w.win_ == nullptr) return;
    // Restoring and showing come before the request for focus, since presenting needs a window
    // that can appear. The view gets the keyboard focus last, so typing goes to the page and not
    // just to the toplevel.
    gtk_window_deiconify(GTK_WINDOW(w.win_));
    gtk_widget_show(w.win_);
    guint32 t = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(w.win_);
    // A real timestamp, so window managers that refuse focus stealing still comply.
    if (gw != nullptr) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(w.win_), t);
    if (w.view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

void GtkWin::Close() {
  OnUi([](GtkWin& w) {
    auto keep = w.shared_from_this();  // the application drops its reference
    w.CloseUi(false);
  });
}

void GtkWin::Minimise() {
  OnUi([](GtkWin& w) {
    if (w.win_ != nullptr) gtk_window_iconify(GTK_WINDOW(w.win_));
  });
}

void GtkWin::Maximise() {
  OnUi([](GtkWin& w) {
    if (w.win_ != nullptr) gtk_window_maximize(GTK_WINDOW(w.win_));
  });
}

void GtkWin::ToggleMaximise() {
  OnUi([](GtkWin& w) {
    if (w.win_ == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(w.win_))) {
      gtk_window_unmaximize(GTK_WINDOW(w.win_));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.win_));
    }
  });
}

bool GtkWin::IsVisible() {
  bool out = false;
  // If the application is stopping, the task is dropped and the initial value is returned, so a
  // window then counts as not visible. The same holds for the other queries that wait on the UI
  // thread: they answer false, an empty rectangle or no screen.
  app_.RunOnUiAndWait([&] { out = win_ != nullptr && gtk_widget_get_visible(win_); });
  return out;
}

bool GtkWin::IsMinimised() {
  bool out = false;
  app_.RunOnUiAndWait([&] {
    // The minimised state is kept by the GDK window, which exists only once the widget is
    // realized. Without one the answer is false.
    GdkWindow* gw = win_ != nullptr ? gtk_widget_get_window(win_) : nullptr;
    out = gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return out;
}

bool GtkWin::IsMaximised() {
  bool out = false;
  app_.RunOnUiAndWait([&] { out = win_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(win_)); });
  return out;
}

void GtkWin::CatchUpDirectMoves() {
  // The exchange clears the flag and reads it in one step, so a direct move made just after it
  // sets the flag again and is caught up with by the next read.
  if (direct_moved_.exchange(false)) app_.x11().Sync();
}

// The window's place and size as GTK reports them (device-independent pixels); UI thread.
Rect GtkWin::LogicalBoundsOnUi() {
  if (win_ == nullptr) return {};
  CatchUpDirectMoves();
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(win_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
  return {x, y, w, h};
}

Rect GtkWin::Bounds() {
  Rect out;
  app_.RunOnUiAndWait([&] { out = LogicalBoundsOnUi(); });
  return out;
}

Rect GtkWin::PhysicalBounds() {
  Rect out;
  app_.RunOnUiAndWait([&] {
    if (win_ == nullptr) return;
    Rect b = LogicalBoundsOnUi();
    // Scaled from the logical bounds by the window's own factor. A window at 100,50 of 800x600 on
    // a display with factor 2 reads as 200,100 of 1600x1200. `out` stays an empty rectangle when
    // the window is closed.
    double s = Scale();
    out = {RoundScaled(b.x, s), RoundScaled(b.y, s), RoundScaled(b.width, s),
           RoundScaled(b.height, s)};
  });
  return out;
}

void GtkWin::SetPhysicalBounds(Rect r) {
  OnUi([r](GtkWin& w) {
    if (w.win_ == nullptr) return;
    // Takes physical pixels and hands GTK logical ones, the reverse of PhysicalBounds. The scale
    // is read when the task runs, so it is the factor the window has at that time and not at the
    // call. A width or height that comes out as zero or less leaves the size alone, as ApplySize
    // ignores it, but the move is still made.
    double s = w.Scale();
    gtk_window_move(GTK_WINDOW(w.win_), static_cast<int>(Unscaled(r.x, s)),
                    static_cast<int>(Unscaled(r.y, s)));
    w.ApplySize(Unscaled(r.width, s), Unscaled(r.height, s));
  });
}

Status GtkWin::MoveNow(Point p) {
  // Can be called from any thread. The lock is held across the whole move because CloseUi takes it
  // before it destroys the window: either the move is sent first and CloseUi syncs it, or this
  // call finds the window closed and returns the error.
  MutexLock l(move_mu_);
  if (closed_) return Error("移动窗口失败：窗口已关");
  // `mapped_` follows the map and unmap signals under the same lock, so the choice between the two
  // paths cannot change halfway through. The direct path works in physical pixels as given; the
  // other one converts to logical pixels on the UI thread.
  if (mapped_) {
    // Straight to the display on the desktop connection: the UI thread may be busy,
    // and the caller moves many times a second.
    app_.x11().MoveOwnWindow(handle_.load(), p);
    direct_moved_ = true;
    return Ok();
  }
  // Nobody sees a window that is not on screen move: the toolkit moves it, so that it
  // shows up at the new place.
  std::weak_ptr<GtkWin> weak = weak_from_this();
  // Queued even when this is the UI thread: `move_mu_` is still held here, and signals that a GTK
  // call sends could end up in a handler that takes it again. Holding a weak reference lets a
  // window that closes in the meantime go without waiting for this move.
  app_.PostToUi([weak, p] {
    auto w = weak.lock();
    if (!w || w->win_ == nullptr) return;
    double s = w->Scale();
    gtk_window_move(GTK_WINDOW(w->win_), static_cast<int>(Unscaled(p.x, s)),
                    static_cast<int>(Unscaled(p.y, s)));
  });
  return Ok();
}

std::optional<Screen> GtkWin::CurrentScreen() {
  std::optional<Screen> out;
  app_.RunOnUiAndWait([&] {
    if (win_ == nullptr) return;
    CatchUpDirectMoves();
    GdkDisplay* d = gtk_widget_get_display(win_);
    GdkWindow* gw = gtk_widget_get_window(win_);
    GdkMonitor* m = nullptr;
    if (gw != nullptr) {
      m = gdk_display_get_monitor_at_window(d, gw);
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(win_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
      // Before the window is realized there is no GDK window to ask about, so the screen is the
      // one holding the window's centre: at x 100 with width 800 that is x 500.
      m = gdk_display_get_monitor_at_point(d, x + w / 2, y + h / 2);
    }
    out = app_.ScreenOfMonitor(m);
  });
  return out;
}

void GtkWin::SetUrl(std::string_view url) {
  // The address is resolved before queuing, which also copies it, as the caller's view of the text
  // may be gone by the time the task runs.
  OnUi([u = ResolveUrl(url)](GtkWin& w) {
    if (w.win_ != nullptr) w.Navigate(u);
  });
}

void GtkWin::Reload() {
  app_.RunOnUiAndWait([this] {
    if (win_ == nullptr || view_ == nullptr) return;
    // Scripts held for the page being replaced must not run in the next one.
    held_.clear();
    // The state moves to loading right away, without waiting for the engine's own signal, so a
    // script sent directly after Reload is held and does not run in the page that is on its way
    // out.
    LoadStarting();
    webkit_web_view_reload(view_);
  });
}

void GtkWin::SetTitle(std::string_view title) {
  OnUi([t = std::string(title)](GtkWin& w) {
    // The title is stored and applied on the UI thread, where `opts_` belongs after construction.
    w.opts_.title = t;
    if (w.win_ != nullptr) gtk_window_set_title(GTK_WINDOW(w.win_), t.c_str());
  });
}

void GtkWin::SetBackgroundColour(Rgba c) {
  OnUi([c](GtkWin& w) {
    w.opts_.background = c;
    w.ApplyBackground();
  });
}

void GtkWin::RunScript(std::string_view script) {
  // Scripts keep the order in which one thread sends them: the queue is first in, first out, and
  // RunScriptUi appends what it holds to the end of `held_`.
  if (app_.OnUiThread()) {
    RunScriptUi(std::string(script));
    return;
  }
  app_.PostToUi([self = shared_from_this(), s = std::string(script)] { self->RunScriptUi(s); });
}

void GtkWin::SetIgnoreMouseEvents(bool ignore) {
  // There are two different kinds of nothing here. A region without shapes means no part of the
  // window takes the mouse; no region means the whole window does. Both go through `region_`, so
  // switching this off also discards a region that was set earlier with SetInputRegion.
  SetInputRegion(ignore ? InputRegion(std::vector<InputShape>{}) : std::nullopt);
}

void GtkWin::SetInputRegion(InputRegion region) {
  OnUi([r = std::move(region)](GtkWin& w) {
    // Stored before it is applied, because Show and ShowWithoutActivatingUi apply the stored
    // region again later.
    w.region_ = r;
    w.ApplyInputShape();
  });
}

ListenerId GtkWin::OnEvent(WindowEvent e, std::function<void()> listener) {
  return events_.On(e, std::move(listener));
}

ListenerId GtkWin::HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) {
  return events_.Hook(e, std::move(hook));
}

ListenerId GtkWin::OnPageLoad(PageLoadListener listener) {
  return events_.OnPageLoad(std::move(listener));
}

void GtkWin::RemoveListener(ListenerId id) {
  events_.Remove(id);
}

bool GtkWin::Raise(WindowEvent e, bool forced) {
  return events_.Raise(e, forced);
}

// ---------------------------------------------------------------- window: UI thread

double GtkWin::Scale() {
  // GTK's factor is a whole number. Without a window the answer is 1, so conversions leave their
  // values unchanged.
  return win_ != nullptr ? gtk_widget_get_scale_factor(win_) : 1.0;
}

void GtkWin::Native(NativeEvent::Kind kind, bool active, bool by_click) {
  // For a native event about this window. The callback runs directly on the UI thread, inside the
  // signal or task that raised it, so a slow one holds up drawing.
  NativeEvent e;
  e.kind = kind;
  e.window = handle_.load();
  e.active = active;
  e.by_click = by_click;
  app_.RaiseNative(e);
}

// Runs once, on the UI thread, from CreateWindow. The order matters: visual and hints before the
// window is realized, the view before ApplySize, which stores sizes on it, realizing before the
// handle is read, and showing last so the window appears with its final settings.
void GtkWin::Build() {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Turns the floating reference into one of our own. CloseUi gives it up after destroying the
  // widget, so `win_` stays a valid pointer in between.
  g_object_ref_sink(win_);
  GtkWindow* w = GTK_WINDOW(win_);
  gtk_window_set_title(w, opts_.title.c_str());
  gtk_window_set_role(w, name_.c_str());
  if (opts_.frameless) gtk_window_set_decorated(w, FALSE);
  if (opts_.always_on_top) gtk_window_set_keep_above(w, TRUE);
  if (opts_.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
  }
  // Window-manager hints go on before the window is first mapped, when managers read them.
  gtk_window_set_type_hint(w, TypeHint(opts_.type_hint));
  if (!opts_.accept_focus) {
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
  }
  if (opts_.sticky) gtk_window_stick(w);
  if (opts_.transparent) {
    // An alpha channel needs a different visual, and a window's visual cannot change after it is
    // realized. On a screen without such a visual the default one stays and the window cannot be
    // see-through.
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win_));
    if (rgba != nullptr) gtk_widget_set_visual(win_, rgba);
    gtk_widget_set_app_paintable(win_, TRUE);
  }
  // One limit is enough to install the hint; the other then stays at 0, which asks for nothing.
  if (opts_.min_width > 0 || opts_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(opts_.min_width);
    g.min_height = static_cast<int>(opts_.min_height);
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // Zero or negative sizes fall back to 800x600, one dimension at a time: a width of 500 with no
  // height gives 500x600.
  std::int64_t width = opts_.width > 0 ? opts_.width : 800;
  std::int64_t height = opts_.height > 0 ? opts_.height : 600;
  gtk_window_set_default_size(w, static_cast<int>(width), static_cast<int>(height));
  if (opts_.position) {
    // The position is in logical pixels, as it goes to GTK without scaling, unlike the points
    // given to MoveNow and SetPhysicalBounds.
    gtk_window_move(w, static_cast<int>(opts_.position->x), static_cast<int>(opts_.position->y));
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(win_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(win_, "hide", G_CALLBACK(OnHide), this);
  g_signal_connect(win_, "map", G_CALLBACK(OnMapped), this);
  g_signal_connect(win_, "unmap", G_CALLBACK(OnUnmapped), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect(win_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(win_, "notify::is-active", G_CALLBACK(OnActive), this);

  std::string uri = ResolveUrl(opts_.url);
  // The kind of the first address picks the web context. An empty address gives a site view that
  // loads nothing; if the first SetUrl then names a shell page, Navigate builds the view anew.
  BuildView(IsAssetUri(uri));
  ApplySize(width, height);
  // Realized now, so the window has its native handle (and its input shape) while hidden.
  gtk_widget_realize(win_);
  handle_ = gdk_x11_window_get_xid(gtk_widget_get_window(win_));
  if (!uri.empty()) {
    // The same three steps as in Navigate. A script sent right after CreateWindow is thereby held
    // for document 1 while `doc_` is still 0, and survives the commit that makes it 1.
    LoadStarting();
    host_load_ = true;
    webkit_web_view_load_uri(view_, uri.c_str());
  }
  if (!opts_.hidden) gtk_widget_show(win_);
}

// Makes a fresh view in the right context and replaces the current one, if there is one. A view's
// context and content manager are fixed when it is created, so changing kind cannot be done on an
// existing view.
void GtkWin::BuildView(bool shell) {
  if (view_ != nullptr) {
    // The old view's last signals (its load being cancelled) are no news of this window.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
  }
  // Each view has its own content manager, so a message arriving on it belongs to this window and
  // needs no lookup.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kMessageHandler,
                                                                       kScriptWorld);
  // The part after the double colon must match the handler name registered just above, or the
  // messages go nowhere.
  g_signal_connect(ucm, "script-message-received::cvlhost", G_CALLBACK(OnScriptMessage), this);
  // Two scripts go into every frame before the page's own scripts run. This one lives in a
  // separate script world, where the message handler is registered, so page code cannot reach the
  // handler directly. The second runs in the page's own world and carries the list of allowed
  // origins that the constructor put into it.
  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      kIsolatedScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, isolated);
  webkit_user_script_unref(isolated);
  WebKitUserScript* api =
      webkit_user_script_new(app_.main_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (app_.software_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Shell pages share the web process the application started ahead: when the site
  // does not answer, the offline page must not wait for a process to start as well,
  // and a popup should not either. Site pages each get a process of their own, so a
  // busy page does not stall the others.
  if (shell) {
    // A related view takes its web context from the view it is related to, so none is named here.
    // Naming the anchor is also what puts it into the anchor's web process.
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", app_.shell_anchor(),
                                     "user-content-manager", ucm, "settings", settings, nullptr));
  } else {
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(false),
                                     "user-content-manager", ucm, "settings", settings, nullptr));
  }
  // The view holds its own references to both, so ours can go.
  g_object_unref(ucm);
  g_object_unref(settings);
  shell_view_ = shell;
  // A new view has no document yet that could have reported ready, whatever the old one had done.
  ready_ = false;

  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnCrashed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnRelease), this);
  ApplyBackground();
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  if (!opts_.resizable) {
    // GTK sizes a window that cannot be resized by what its content asks for. The new view gets
    // the window's present size, or replacing the view would shrink the window.
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  }
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkWin::ApplySize(std::int64_t w, std::int64_t h) {
  // Zero and negative sizes are ignored instead of being passed on, because gtk_window_resize
  // requires both to be positive.
  if (win_ == nullptr || w <= 0 || h <= 0) return;
  // A window the user may not resize still follows the host's sizes: its size
  // request carries them, as GTK sizes such windows to their request.
  if (!opts_.resizable) {
    gtk_window_set_resizable(GTK_WINDOW(win_), FALSE);
    if (view_ != nullptr) {
      gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(w), static_cast<int>(h));
    }
  }
  gtk_window_resize(GTK_WINDOW(win_), static_cast<int>(w), static_cast<int>(h));
}

void GtkWin::ApplyBackground() {
  if (view_ == nullptr) return;
  // Opaque white is the starting point, and colour channels are brought from 0..255 to the 0..1
  // that GDK uses: 51 becomes 0.2.
  GdkRGBA c{1, 1, 1, 1};
  if (opts_.background) {
    c = {opts_.background->r / 255.0, opts_.background->g / 255.0, opts_.background->b / 255.0,
         opts_.background->a / 255.0};
  }
  // Transparent windows use the alpha of the colour, or 0 if none was set, so the page alone
  // decides what is seen. For others alpha is forced to 1: a colour with alpha 128 shows at full
  // strength.
  if (opts_.transparent) {
    c.alpha = opts_.background ? c.alpha : 0.0;
  } else {
    c.alpha = 1.0;  // only a window with an alpha channel can show through
  }
  webkit_web_view_set_background_color(view_, &c);
}

void GtkWin::ApplyInputShape() {
  if (win_ == nullptr) return;
  // Without a region the shape is removed and the window takes input over its whole area again.
  // Passing null does that; passing an empty region would do the opposite.
  if (!region_) {
    gtk_widget_input_shape_combine_region(win_, nullptr);
    return;
  }
  // In the widget's own units (device-independent pixels), as the shapes are given;
  // GTK scales the region to the window's pixels.
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : InputRegionRects(*region_)) {
    cairo_rectangle_int_t c{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                            static_cast<int>(r.height)};
    // A union, so shapes that overlap simply merge. GTK copies the finished region, which is why
    // it is destroyed below.
    cairo_region_union_rectangle(region, &c);
  }
  gtk_widget_input_shape_combine_region(win_, region);
  cairo_region_destroy(region);
}

void GtkWin::Navigate(const std::string& uri) {
  bool shell = IsAssetUri(uri);
  // Shell pages and site pages never share a web process: each kind has a web
  // context of its own, so crossing over means a new view in the other context.
  if (view_ == nullptr || shell != shell_view_) BuildView(shell);
  // Scripts sent from now on are meant for the page being loaded.
  LoadStarting();
  // Set after LoadStarting and before the engine is asked, so that no script can be numbered for
  // the old document once the host has chosen a new one. Committed clears it, as does a load that
  // finishes without a commit.
  host_load_ = true;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWin::LoadStarting() {
  // Runs twice for a load of the host's own, first from Navigate and again from the engine's
  // started signal. The test keeps the value from the first run; the second would otherwise store
  // the false that was just set, and a failed load would leave the old page unable to receive
  // scripts.
  if (!uncommitted_) ready_before_load_ = ready_;
  uncommitted_ = true;
  ready_ = false;
}

void GtkWin::SetReady(bool ready) {
  ready_ = ready;
  if (!ready) return;
  std::vector<HeldScript> now, later;
  // Splits the held scripts by document and keeps the order within both lists. Those for a later
  // document stay held. `held_` is replaced before the first one runs, because RunScriptUi may
  // append to it.
  for (auto& h : held_) (h.doc == doc_ ? now : later).push_back(std::move(h));
  held_ = std::move(later);
  for (auto& h : now) RunScriptUi(h.text);
}

void GtkWin::DropHeld(bool (*stale)(std::uint64_t script_doc, std::uint64_t doc)) {
  // The caller says which scripts are out of date: after a commit those for earlier documents,
  // after a failed host load those for the document that did not come.
  std::erase_if(held_, [&](const HeldScript& h) { return stale(h.doc, doc_); });
}

void GtkWin::Committed() {
  // A new document: what was held for the one before is not for it.
  ++doc_;
  uncommitted_ = false;
  host_load_ = false;
  ready_ = false;
  const gchar* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  doc_uri_ = uri != nullptr ? uri : "";
  DropHeld([](std::uint64_t script_doc, std::uint64_t doc) { return script_doc < doc; });
  PageLoad load;
  load.kind = PageLoad::Kind::Committed;
  load.url = doc_uri_;
  events_.RaisePageLoad(load);
}

bool GtkWin::MayRunScripts(const std::string& address, const std::string& origin) {
  // While a load is pending the document on screen is about to go, so a ready message is not
  // accepted even if its address fits.
  if (uncommitted_) return false;
  bool allowed = false;
  for (const auto& o : app_.script_origins()) allowed |= origin == o;
  // The address must be the current document's: a message of the document before can
  // still be on its way when the next one has committed.
  return allowed && AddressOrigin(address) == origin && AddressOrigin(doc_uri_) == origin;
}

void GtkWin::RunScriptUi(const std::string& script) {
  if (view_ == nullptr || closed_) return;
  // During a load started by the host the script is meant for the next document, so its number
  // differs from `doc_` and it is held even if the old page is still able to run it. In a load the
  // page started itself, the number is that of the current document and the script is dropped when
  // the next one commits.
  std::uint64_t doc = host_load_ ? doc_ + 1 : doc_;
  if (!ready_ || doc != doc_) {
    held_.push_back({doc, script});
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWin::CloseUi(bool forced) {
  // A second close finds no window and does nothing, so the shutdown code may call this for a
  // window that is already closed.
  if (win_ == nullptr) return;
  // Hooks are asked while the window is still whole, so they can read its state or keep it. A
  // cancelled close leaves everything as it was. With `forced` the answer does not stop the close.
  if (Raise(WindowEvent::Closing, forced)) return;
  {
    // No direct move may reach a window that is gone: the last ones are carried out
    // before the toolkit destroys it on its own connection.
    MutexLock l(move_mu_);
    closed_ = true;
    mapped_ = false;
    if (direct_moved_.exchange(false)) app_.x11().Sync();
  }
  settle_.Stop();
  move_loop_.Stop();
  GtkWidget* w = win_;
  // Both pointers are cleared before the widget is destroyed. Tasks still queued for this window
  // test them and do nothing. With the handlers disconnected as well, the signals a window sends
  // while it is being destroyed raise no events.
  win_ = nullptr;
  view_ = nullptr;
  held_.clear();
  g_signal_handlers_disconnect_by_data(w, this);
  gtk_widget_destroy(w);
  g_object_unref(w);
  // Comes last because the application's reference to the window goes here. Callers hold one of
  // their own, or the object could be destroyed while this function is still running in it.
  app_.Forget(this);
}

void GtkWin::ShowWithoutActivatingUi() {
  if (win_ == nullptr || gtk_widget_get_visible(win_)) return;
  // Focus on map is a property of the window and not of one call, so it is switched off just for
  // this showing and then put back to what the options ask for. A window that is already visible
  // is left alone.
  gtk_window_set_focus_on_map(GTK_WINDOW(win_), FALSE);
  gtk_widget_show(win_);
  gtk_window_set_focus_on_map(GTK_WINDOW(win_), opts_.accept_focus);
  ApplyInputShape();
}

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Closing drops the application's reference, perhaps the last, and `w` is still used until
  // CloseUi returns.
  auto keep = w->shared_from_this();
  // Once shutdown has begun the close is forced, so a hook that turns closing into hiding cannot
  // keep the application alive.
  w->CloseUi(w->app_.IsShuttingDown());
  return TRUE;  // the window is destroyed by CloseUi, or kept
}

void GtkWin::OnHide(GtkWidget*, gpointer self) {
  static_cast<GtkWin*>(self)->Raise(WindowEvent::Hidden);
}

void GtkWin::OnMapped(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  MutexLock l(w->move_mu_);
  // Taking the lock lets a direct move in progress finish before the state changes. Once the
  // window is closed it cannot become mapped again.
  w->mapped_ = !w->closed_;
}

void GtkWin::OnUnmapped(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  MutexLock l(w->move_mu_);
  w->mapped_ = false;
}

gboolean GtkWin::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  auto changed = e->changed_mask;
  auto now = e->new_window_state;
  // Looks at the bits that changed and not just at the new state, so a focus change on a maximised
  // window does not report it as maximised again.
  if (changed & GDK_WINDOW_STATE_ICONIFIED) {
    w->Raise((now & GDK_WINDOW_STATE_ICONIFIED) ? WindowEvent::Minimised : WindowEvent::Restored);
  }
  if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
    if (now & GDK_WINDOW_STATE_MAXIMIZED) {
      w->Raise(WindowEvent::Maximised);
    } else {
      // Leaving the maximised state raises two events, the specific one first and then the general
      // Restored, which also follows un-minimising. A listener to both hears of one change twice.
      w->Raise(WindowEvent::Unmaximised);
      w->Raise(WindowEvent::Restored);
    }
  }
  // GTK's own handling goes on after ours.
  return FALSE;
}

gboolean GtkWin::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (!w->have_geometry_) {
    w->have_geometry_ = true;
  } else {
    // The flags add up until Settle takes them. Dragging the left edge changes both position and
    // width, so both are set and two events follow.
    if (e->x != w->last_x_ || e->y != w->last_y_) w->moved_ = true;
    if (e->width != w->last_w_ || e->height != w->last_h_) w->resized_ = true;
  }
  w->last_x_ = e->x;
  w->last_y_ = e->y;
  w->last_w_ = e->width;
  w->last_h_ = e->height;
  if (w->moved_ || w->resized_) {
    // A move or resize has ended when the window has kept still for a moment.
    std::weak_ptr<GtkWin> weak = w->weak_from_this();
    GtkApp* app = &w->app_;
    // Restarted by each configure event, so it runs out 200 ms after the last one. The timer's
    // action does no more than queue Settle on the UI thread, where the flags belong.
    w->settle_.Start(std::chrono::milliseconds(200), [weak, app] {
      app->PostToUi([weak] {
        if (auto s = weak.lock()) s->Settle();
      });
    });
  }
  return FALSE;
}

void GtkWin::Settle() {
  if (win_ == nullptr || in_move_loop_) return;  // the move loop reports its own end
  // The flags are cleared before listeners run, so a listener that moves the window starts a new
  // round instead of being lost in this one.
  bool moved = std::exchange(moved_, false);
  bool resized = std::exchange(resized_, false);
  if (moved) Raise(WindowEvent::MoveEnded);
  if (resized) Raise(WindowEvent::ResizeEnded);
}

void GtkWin::WatchMoveLoop() {
  std::weak_ptr<GtkWin> weak = weak_from_this();
  GtkApp* app = &app_;
  // There is no signal for the end of a drag that the window manager carries out, so the pointer's
  // button is looked at every 100 ms. Each run that finds it still down arms the next; the end is
  // therefore reported up to about 100 ms late.
  move_loop_.Start(std::chrono::milliseconds(100), [weak, app] {
    app->PostToUi([weak] {
      auto s = weak.lock();
      if (!s || s->win_ == nullptr || !s->in_move_loop_) return;
      GdkWindow* gw = gtk_widget_get_window(s->win_);
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(s->win_));
      GdkModifierType mask{};
      gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
      if (mask & GDK_BUTTON1_MASK) {
        s->WatchMoveLoop();  // still dragging
        return;
      }
      s->in_move_loop_ = false;
      // Clears the move that the configure events recorded, so that Settle does not report the
      // same drag a second time. A resize, if one was recorded, is left for Settle.
      s->moved_ = false;
      s->Native(NativeEvent::Kind::MoveLoopLeft);
      s->Raise(WindowEvent::MoveEnded);
    });
  });
}

void GtkWin::OnActive(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->win_ == nullptr) return;
  bool active = gtk_window_is_active(GTK_WINDOW(w->win_));
  bool by_click = false;
  // The click test matters for activation alone; when the window loses focus `by_click` stays
  // false.
  if (active) {
    GdkWindow* gw = gtk_widget_get_window(w->win_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->win_));
    GdkModifierType mask{};
    if (gw != nullptr) {
      gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    }
    // Two sources, as the focus change and the button press can arrive in either order. A press
    // already delivered to the view shows in `have_press_`; one still on its way shows in the
    // pointer's present button state.
    by_click =
        w->have_press_ || (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  }
  w->Native(NativeEvent::Kind::Activate, active, by_click);
  w->Raise(active ? WindowEvent::Activated : WindowEvent::Deactivated);
}

gboolean GtkWin::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // GTK sends extra events for double and triple clicks; testing the type keeps those from
  // replacing the plain press that a drag needs.
  if (e->type == GDK_BUTTON_PRESS && e->button == 1) {
    w->have_press_ = true;
    w->press_ = *e;
  }
  // The event goes on to the page, which needs it for its own clicks and to decide that a drag
  // begins.
  return FALSE;
}

gboolean GtkWin::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  if (e->button == 1) static_cast<GtkWin*>(self)->have_press_ = false;
  return FALSE;
}

void GtkWin::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // A message may still arrive for a window that has just been closed, and then there is nobody to
  // hand it to.
  if (w->view_ == nullptr || w->closed_) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (v == nullptr || !jsc_value_is_object(v)) return;
  std::string kind = JsString(v, "k");
  std::string message = JsString(v, "m");
  std::string source = JsString(v, "u");
  std::string doc_origin = JsString(v, "o");
  bool main_frame = JsBool(v, "f");
  if (kind == "drag") {
    // A drag is accepted from the main frame alone, in windows that allow it, and while the left
    // button is down. Without a stored press there would be no coordinates to start from, and a
    // page could set the window moving without the user.
    if (!main_frame || !w->opts_.drag_regions || !w->have_press_ || w->win_ == nullptr) return;
    // The press is used up here: during the drag the window manager holds the pointer, so the
    // release may not reach the view to clear it.
    w->have_press_ = false;
    w->in_move_loop_ = true;
    w->Native(NativeEvent::Kind::MoveLoopEntered);
    gtk_window_begin_move_drag(GTK_WINDOW(w->win_), 1, static_cast<int>(w->press_.x_root),
                               static_cast<int>(w->press_.y_root), w->press_.time);
    w->WatchMoveLoop();
    return;
  }
  if (kind != "msg") return;
  // Messages with the reserved prefix belong to the host and end here whether or not they are
  // accepted, so the application's message callback does not see them. The search starting at 0
  // tests the beginning of the text only.
  if (message.rfind(kReservedPrefix, 0) == 0) {
    if (message == kRuntimeReady && main_frame && w->MayRunScripts(source, doc_origin)) {
      w->SetReady(true);
    }
    return;
  }
  OriginInfo origin;
  origin.source = source;
  origin.is_main_frame = main_frame;
  origin.origin = doc_origin;
  origin.ancestor_origins = JsStrings(v, "a");
  // The top-level origin is what the top document itself is, as the browser holding
  // the frame sees it: for the main frame its own, for a frame the outermost of its
  // holders. The view's address can already name a navigation that has not committed.
  if (main_frame) {
    origin.top_source = source;
    origin.top_origin = doc_origin;
  } else {
    const gchar* top = webkit_web_view_get_uri(w->view_);
    origin.top_source = top != nullptr ? top : "";
    // Ancestors are listed from the nearest holder outwards, so the last is the top document. For
    // a frame in b.example inside a.example the list ends with a.example. With no list the origin
    // stays empty instead of being guessed from the address.
    if (!origin.ancestor_origins.empty()) origin.top_origin = origin.ancestor_origins.back();
  }
  w->app_.Deliver(w->shared_from_this(), std::move(message), std::move(origin));
}

void GtkWin::OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  switch (e) {
    case WEBKIT_LOAD_STARTED:
      w->LoadStarting();
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document must announce itself before scripts run in it again.
      w->Committed();
      break;
    case WEBKIT_LOAD_FINISHED:
      // The engine sends this signal after failures as well as successes. After a normal load
      // Committed has already cleared the flag and there is nothing to do. Otherwise the old
      // document is still there: it gets its readiness back, and scripts held for it run now.
      if (w->uncommitted_) {  // the load failed before replacing the document
        w->uncommitted_ = false;
        if (w->host_load_) {
          // What was written for the document that never came goes with it.
          w->host_load_ = false;
          // With document 3 on screen, scripts for 4 go and those for 3 stay. This must come
          // before SetReady, which would otherwise leave the ones for 4 in the list, where the
          // next document to commit would also be number 4 and would receive them.
          w->DropHeld([](std::uint64_t script_doc, std::uint64_t doc) { return script_doc > doc; });
        }
        w->SetReady(w->ready_before_load_);
      }
      break;
    default:
      break;
  }
}

gboolean GtkWin::OnLoadFailed(WebKitWebView*, WebKitLoadEvent e, gchar* uri, GError* error,
                              gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Only a load that never brought a document is the page's failure; either way the
  // engine's own error page is never shown.
  if (e == WEBKIT_LOAD_STARTED && IsPageFailure(error)) {
    PageLoad load;
    load.kind = PageLoad::Kind::Failed;
    load.url = uri != nullptr ? uri : "";
    load.error = error != nullptr ? error->message : "";
    // Told once the engine's signal is over: a listener may well load another page.
    std::weak_ptr<GtkWin> weak = w->weak_from_this();
    w->app_.PostToUi([weak, load] {
      if (auto s = weak.lock(); s && !s->closed()) s->events_.RaisePageLoad(load);
    });
  }
  // Tells the engine that the failure has been handled, which keeps its built-in error page away.
  return TRUE;
}

gboolean GtkWin::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);  // pages open no windows of their own
    return TRUE;
  }
  // Decisions about responses, such as what to do with a content type, are left to the engine.
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string uri = raw != nullptr ? raw : "";
  // Allows a navigation within the same kind: shell view to asset address, or site view to any
  // other address. Loads started by Navigate pass here as well, and fit because Navigate has
  // already chosen a view of the right kind.
  if (IsBlank(uri) || IsAssetUri(uri) == w->shell_view_) return FALSE;
  webkit_policy_decision_ignore(d);
  if (w->shell_view_) {
    // A shell page (the offline page) leaves for the site: the site is loaded in a
    // view of the site context. Shell pages embed no frames (their policy forbids
    // them), so this is the main frame navigating.
    std::weak_ptr<GtkWin> weak = w->weak_from_this();
    // Navigate replaces the view, which must not happen inside that view's own signal, so it waits
    // for the next turn of the queue.
    w->app_.PostToUi([weak, uri] {
      if (auto s = weak.lock(); s && s->win_ != nullptr) s->Navigate(uri);
    });
  }
  // A site page may not enter the local asset origin; only the host loads it there.
  return TRUE;
}

gboolean GtkWin::OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  std::vector<PermissionKind> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) {
    auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r);
    // One request may ask for microphone and camera together, so a list is collected. A request
    // for neither, such as for the screen, counts as unknown.
    if (webkit_user_media_permission_is_for_audio_device(m))
      kinds.push_back(PermissionKind::Microphone);
    if (webkit_user_media_permission_is_for_video_device(m))
      kinds.push_back(PermissionKind::Camera);
    if (kinds.empty()) kinds.push_back(PermissionKind::Unknown);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::Notifications);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::ClipboardRead);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::OtherSensors);
  } else {
    kinds.push_back(PermissionKind::Unknown);
  }
  // Refusing wins: one denied kind denies the whole request, and granting needs every kind to be
  // allowed. With the microphone allowed and the camera undecided, neither flag holds and the
  // engine's default applies.
  bool deny = false, allow = true;
  for (auto k : kinds) {
    auto s = w->opts_.permissions[static_cast<size_t>(k)];
    deny |= s == PermissionState::Deny;
    allow &= s == PermissionState::Allow;
  }
  if (deny) {
    webkit_permission_request_deny(r);
    return TRUE;
  }
  if (allow) {
    webkit_permission_request_allow(r);
    return TRUE;
  }
  return FALSE;  // WebKit's own default
}

gboolean GtkWin::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer self) {
  // True tells the engine that the menu has been dealt with, so none appears.
  return static_cast<GtkWin*>(self)->opts_.default_context_menu ? FALSE : TRUE;
}

void GtkWin::OnCrashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Scripts held for the dead document must not run in the one loaded next.
  w->ready_ = false;
  w->uncommitted_ = false;
  w->held_.clear();
  if (Logger* log = w->app_.logger()) {
    log->Warn("页面进程退出了", {{"window", w->name_}, {"reason", static_cast<int>(reason)}});
  }
  // Reported once the engine has finished with the process, so a listener may load
  // the page again at once.
  std::weak_ptr<GtkWin> weak = w->weak_from_this();
  w->app_.PostToUi([weak] {
    if (auto s = weak.lock(); s && !s->closed()) s->Raise(WindowEvent::PageCrashed);
  });
}

// ---------------------------------------------------------------- application

GtkApp::GtkApp(AppOptions opts, Executor& tasks, Clock& clock, std::unique_ptr<X11Desktop> desktop)
    : opts_(std::move(opts)),
      tasks_(tasks),
      clock_(clock),
      desktop_(std::move(desktop)),
      store_(NewFileStore(ConfigFolder(opts_.name))),
      ui_thread_(std::this_thread::get_id()),
      lock_state_(tasks, opts_.logger) {
  // Without a site origin the list holds the asset origin alone, and then just the host's own
  // pages may receive scripts.
  if (!opts_.site_origin.empty()) script_origins_.push_back(opts_.site_origin);
  script_origins_.emplace_back(kAssetOrigin);
  main_script_ = kMainScriptTemplate;
  // Puts the list in place of the marker, whose length is the 9. The template has to contain the
  // marker: replacing at a position that was not found throws.
  main_script_.replace(main_script_.find("@ORIGINS@"), 9, JsonList(script_origins_));
  // Without a graphics device (a virtual machine, a remote desktop, a virtual display)
  // the engine's accelerated drawing only falls back after seconds: a window would stay
  // blank that long after its page has loaded. Such machines draw in software at once.
  software_rendering_ = !HasRenderNode();
  if (software_rendering_ && opts_.logger) {
    opts_.logger->Info("这台电脑没有显卡设备，页面用软件绘制");
  }
  // Lets the desktop object show one of our own windows by its handle. False means that the handle
  // is none of ours. The lock covers the search alone, since RunOnUiAndWait takes the same mutex
  // to queue its task and would block on it.
  desktop_->SetOwnShow([this](NativeHandle h) {
    std::shared_ptr<GtkWin> target;
    {
      MutexLock l(mu_);
      for (auto& [n, w] : windows_) {
        if (w->Handle() == h) target = w;
      }
    }
    if (!target) return false;
    RunOnUiAndWait([target] { target->ShowWithoutActivatingUi(); });
    return true;
  });

  // Site pages keep their data in the engine's folder; shell pages need none.
  WebKitWebsiteDataManager* site_data = nullptr;
  // With a data folder, cookies and site storage survive a restart, with data and cache in folders
  // of their own. Without one, everything the site stores is gone when the application ends.
  if (!opts_.data_folder.empty()) {
    std::string engine = opts_.data_folder + "/" + std::string(kEngineDataFolder);
    std::string data = engine + "/data", cache = engine + "/cache";
    site_data = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
  } else {
    site_data = webkit_website_data_manager_new_ephemeral();
  }
  site_ctx_ = webkit_web_context_new_with_website_data_manager(site_data);
  g_object_unref(site_data);
  WebKitWebsiteDataManager* shell_data = webkit_website_data_manager_new_ephemeral();
  shell_ctx_ = webkit_web_context_new_with_website_data_manager(shell_data);
  g_object_unref(shell_data);
  std::string scheme(kAssetScheme);
  // Registered in the shell context alone, so the site context has no handler for these addresses.
  // Marking the scheme as secure makes the engine treat such pages like ones loaded over TLS.
  webkit_web_context_register_uri_scheme(shell_ctx_, scheme.c_str(), OnAsset, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(shell_ctx_), scheme.c_str());
  // An offscreen window gives the view a parent without anything appearing on the desktop. Loading
  // a blank page is what makes the engine start the web process now, before the first shell window
  // needs it.
  shell_anchor_window_ = gtk_offscreen_window_new();
  g_object_ref_sink(shell_anchor_window_);
  shell_anchor_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(shell_ctx_));
  gtk_container_add(GTK_CONTAINER(shell_anchor_window_), GTK_WIDGET(shell_anchor_));
  webkit_web_view_load_uri(shell_anchor_, "about:blank");

  GdkDisplay* d = gdk_display_get_default();
  g_signal_connect(d, "monitor-added", G_CALLBACK(OnMonitorAdded), this);
  g_signal_connect(d, "monitor-removed", G_CALLBACK(OnMonitorAdded), this);
  g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(OnMonitorsChanged),
                   this);
  g_signal_connect(gdk_screen_get_default(), "size-changed", G_CALLBACK(OnMonitorsChanged), this);
  g_signal_connect(gdk_screen_get_default(), "composited-changed", G_CALLBACK(OnCompositedChanged),
                   this);
  // The signal reports changes only, so the state at the start is passed on once by hand.
  desktop_->CompositingChanged(gdk_screen_is_composited(gdk_screen_get_default()));
  GdkWindow* root = gdk_get_default_root_window();
  // Adds property changes to the events already selected on the root window. Replacing the mask
  // would take away events that GDK itself depends on, and without this bit RootFilter would not
  // hear of a new work area.
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, RootFilter, this);
  workarea_atom_ = gdk_x11_get_xatom_by_name_for_display(d, "_NET_WORKAREA");
  RefreshScreens();
}

GtkApp::~GtkApp() {
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> left;
  {
    MutexLock l(mu_);
    // A copy, because CloseUi calls Forget, which erases from `windows_` during the loop. The copy
    // also keeps the windows alive until the loop is over.
    left = windows_;
  }
  for (auto& [n, w] : left) w->CloseUi(true);
  // The callbacks that point at this object go first: the desktop hook, the root filter and the
  // signal handlers. After that the members they use can be taken down.
  desktop_->SetOwnShow(nullptr);
  gdk_window_remove_filter(gdk_get_default_root_window(), RootFilter, this);
  g_signal_handlers_disconnect_by_data(gdk_display_get_default(), this);
  g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), this);
  lock_state_.Stop();
  sleep_.reset();
  system_bus_.reset();
  session_bus_.reset();
  instance_.reset();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  gtk_widget_destroy(shell_anchor_window_);
  g_object_unref(shell_anchor_window_);
  g_object_unref(site_ctx_);
  g_object_unref(shell_ctx_);
}

Status GtkApp::Run() {
  // GTK works on the thread that initialised it, and OnUiThread compares with the constructing
  // thread; a loop on another one would run UI work in the wrong place.
  if (!OnUiThread()) return Error("事件循环只能在创建应用的线程上运行");
  if (!opts_.single_instance_key.empty()) {
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    auto on_second = [this](std::vector<std::string> args, std::string where) {
      if (!opts_.on_second_instance) return;
      // The callback is posted to the task executor and so does not run on the thread that brings
      // the news. It receives the arguments and working folder of the later start.
      tasks_.Post([f = opts_.on_second_instance, a = std::move(args),
                   c = std::move(where)]() mutable { f(std::move(a), std::move(c)); });
    };
    auto si = SingleInstance::Acquire(opts_.single_instance_key, OwnArguments(), dir, on_second);
    if (!si.ok()) return si.error().Wrap("单实例检查失败");
    // Success with nothing in it means that another instance holds the key and has been given our
    // arguments. Run then returns without error and without having entered the loop.
    if (!*si) {
      if (opts_.logger) opts_.logger->Info("已有实例在运行，启动参数已交给它");
      return Ok();
    }
    instance_ = std::move(*si);
  }
  {
    // Test and change of phase happen under one lock, so a Quit from another thread is either seen
    // here or finds the phase already Running and stops the loop.
    MutexLock l(mu_);
    if (quit_requested_) return Ok();
    phase_ = Phase::Running;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  WatchBuses();
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        std::vector<Task> started;
        {
          MutexLock l(app->mu_);
          // Copied under the lock and run without it, because a callback may well call
          // CreateWindow, OnStarted or Quit, which take the same mutex. As an idle source it runs
          // when the loop is already turning.
          started = app->on_started_;
        }
        app->RunList(started);
        return G_SOURCE_REMOVE;
      },
      this);
  g_main_loop_run(loop_);

  // Work already queued for the UI still runs; what comes later is dropped, so no
  // caller can wait on a loop that no longer turns.
  std::deque<std::shared_ptr<UiCall>> queued;
  std::vector<Task> shutdown;
  {
    MutexLock l(mu_);
    // Phase and queue change together: a call is either in the list taken here and runs below, or
    // comes later and is refused by Enqueue. None can slip in between and leave its caller
    // waiting.
    phase_ = Phase::Stopping;
    queued.swap(ui_queue_);
    shutdown = on_shutdown_;
  }
  for (auto& c : queued) {
    c->task();
    MutexLock l(c->mu);
    c->done = true;
    c->cv.NotifyAll();
  }
  // Runs before the windows are closed, so shutdown callbacks can still find them and read their
  // state, for instance to store their positions.
  RunList(shutdown);
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> left;
  {
    MutexLock l(mu_);
    left = windows_;
  }
  for (auto& [n, w] : left) w->CloseUi(true);
  // Lets GTK and the engine work off what closing the windows left behind. It does not block and
  // stops after 100 rounds, so a source that is ready every time cannot hold up the exit.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  {
    MutexLock l(mu_);
    phase_ = Phase::Done;
    queued.swap(ui_queue_);
  }
  for (auto& c : queued) {
    MutexLock l(c->mu);
    c->done = true;
    c->cv.NotifyAll();
  }
  // Given up at the end of the run and not just in the destructor, so a new start can take over
  // the key from here on.
  instance_.reset();
  return Ok();
}

void GtkApp::Quit() {
  {
    MutexLock l(mu_);
    quit_requested_ = true;
    if (phase_ != Phase::Running) return;
  }
  // Goes through the loop instead of stopping it directly. Run sets the phase before it creates
  // and enters the loop, and a stop sent in that gap would be lost, as entering the loop marks it
  // as running. An idle source waits until the loop turns, and by then `loop_` is set.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        if (app->loop_ != nullptr) g_main_loop_quit(app->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
}

bool GtkApp::IsShuttingDown() {
  MutexLock l(mu_);
  // Already true between a Quit and the end of the loop, which is what makes OnDelete force a
  // close in that time.
  return quit_requested_ || phase_ == Phase::Stopping || phase_ == Phase::Done;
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
    if (t) t();
  }
}

void GtkApp::RunOnUiAndWait(Task t) {
  // On the UI thread the task must run directly: queued, it would wait for a loop that is itself
  // waiting here. From other threads, the caller must not hold a lock that UI work needs, or both
  // sides stop.
  if (OnUiThread()) {
    t();
    return;
  }
  Enqueue(std::move(t), true);
}

void GtkApp::PostToUi(Task t) {
  Enqueue(std::move(t), false);
}

void GtkApp::Enqueue(Task t, bool wait) {
  auto call = std::make_shared<UiCall>();
  call->task = std::move(t);
  {
    MutexLock l(mu_);
    if (phase_ == Phase::Stopping || phase_ == Phase::Done) return;
    ui_queue_.push_back(call);
    if (!drain_armed_) {
      drain_armed_ = true;
      // Uses the default priority and not the idle one, so redraws and other idle work cannot push
      // calls from other threads back without end. Adding a source is allowed from any thread.
      g_idle_add_full(G_PRIORITY_DEFAULT, DrainUi, this, nullptr);
    }
  }
  if (!wait) return;
  MutexLock l(call->mu);
  // The predicate covers a task that finished before the wait began. The caller's captured
  // references stay valid because it does not return until the task has run.
  call->cv.Wait(call->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return call->done; });
}

gboolean GtkApp::DrainUi(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Keeps going until the queue is empty, including calls that the tasks add while it runs. Each
  // task runs with no lock held, so it may queue more work or create windows.
  for (;;) {
    std::shared_ptr<UiCall> call;
    {
      MutexLock l(app->mu_);
      if (app->ui_queue_.empty()) {
        // Cleared under the lock that also showed the queue to be empty. A call added right after
        // it finds the flag false and schedules a new source.
        app->drain_armed_ = false;
        return G_SOURCE_REMOVE;
      }
      call = std::move(app->ui_queue_.front());
      app->ui_queue_.pop_front();
    }
    call->task();
    MutexLock l(call->mu);
    call->done = true;
    call->cv.NotifyAll();
  }
}

void GtkApp::RefreshScreens() {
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
    // The model name is preferred because it stays the same when monitors are plugged in another
    // order. If two share a name, the index makes the later one different: two monitors called M,
    // at 0 and 1, become "M" and "M-1". One without a name at index 2 is "monitor-2".
    s.id = model != nullptr && model[0] != '\0' ? model : "monitor-" + std::to_string(i);
    for (const auto& other : screens) {
      if (other.id == s.id) s.id += "-" + std::to_string(i);
    }
    s.scale = gdk_monitor_get_scale_factor(m);
    s.bounds = {g.x, g.y, g.width, g.height};
    s.work_area = {wa.x, wa.y, wa.width, wa.height};
    auto phys = [&](const Rect& r) {
      return Rect{RoundScaled(r.x, s.scale), RoundScaled(r.y, s.scale),
                  RoundScaled(r.width, s.scale), RoundScaled(r.height, s.scale)};
    };
    // GDK gives sizes in logical pixels. Multiplying by the monitor's factor turns a 1920x1080
    // area at factor 2 into 3840x2160; origins are scaled in the same way.
    s.physical_bounds = phys(s.bounds);
    s.physical_work_area = phys(s.work_area);
    s.is_primary = gdk_monitor_is_primary(m);
    any_primary |= s.is_primary;
    screens.push_back(s);
    monitors.push_back(m);
  }
  // Some setups mark no monitor as primary. The first then stands in, so PrimaryScreen comes back
  // empty only when there is no monitor.
  if (!any_primary && !screens.empty()) screens[0].is_primary = true;
  // `monitors_` is used on the UI thread alone and needs no lock. `screens_` is read from other
  // threads, so the new list is built completely first and the lock held just for the exchange.
  monitors_ = monitors;
  MutexLock l(mu_);
  screens_ = std::move(screens);
}

void GtkApp::ScreensChanged(NativeEvent::Kind kind) {
  // The lists are refreshed before the event goes out, so a callback that asks for the screens
  // already gets the new ones.
  RefreshScreens();
  NativeEvent e;
  e.kind = kind;
  RaiseNative(e);
}

void GtkApp::OnMonitorsChanged(GdkScreen*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Several signals arrive for one change; one report covers them.
  {
    MutexLock l(app->mu_);
    if (app->display_change_pending_) return;
    app->display_change_pending_ = true;
  }
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* a = static_cast<GtkApp*>(p);
        {
          MutexLock l(a->mu_);
          // Cleared before the screens are read. A signal that arrives during the refresh then
          // schedules another report instead of being swallowed by this one.
          a->display_change_pending_ = false;
        }
        a->ScreensChanged(NativeEvent::Kind::DisplayChanged);
        return G_SOURCE_REMOVE;
      },
      app);
}

void GtkApp::OnMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self) {
  // Connected for removed monitors as well. Both lead to the shared, combined report, which reads
  // the whole list again and does not need to know which monitor it was.
  OnMonitorsChanged(nullptr, self);
}

GdkFilterReturn GtkApp::RootFilter(GdkXEvent* xev, GdkEvent*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto* e = static_cast<XEvent*>(xev);
  // GDK passes the raw X events of the root window through here. Each path returns "continue", so
  // GDK and other filters still see the event.
  if (e->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  if (e->xproperty.atom == app->workarea_atom_) {
    app->ScreensChanged(NativeEvent::Kind::WorkAreaChanged);
  }
  app->desktop_->RootPropertyChanged(e->xproperty.atom);
  return GDK_FILTER_CONTINUE;
}

std::vector<Screen> GtkApp::Screens() {
  MutexLock l(mu_);
  return screens_;
}

std::optional<Screen> GtkApp::PrimaryScreen() {
  MutexLock l(mu_);
  for (const auto& s : screens_) {
    if (s.is_primary) return s;
  }
  return std::nullopt;
}

std::optional<Screen> GtkApp::ScreenById(std::string_view id) {
  MutexLock l(mu_);
  for (const auto& s : screens_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::optional<Screen> GtkApp::ScreenOfMonitor(GdkMonitor* m) {
  MutexLock l(mu_);
  // Matches by pointer and takes the screen at the same index. A monitor that is not in the list,
  // or a null pointer, gives no screen.
  for (size_t i = 0; i < monitors_.size() && i < screens_.size(); ++i) {
    if (monitors_[i] == m) return screens_[i];
  }
  return std::nullopt;
}

Result<std::shared_ptr<Window>> GtkApp::CreateWindow(const WindowOptions& opts) {
  if (opts.name.empty()) return Error("建窗口失败：没有窗口名");
  std::shared_ptr<GtkWin> w;
  // Set in advance because RunOnUiAndWait drops the task when the application is stopping; `w`
  // then stays empty and this text is the answer.
  std::string error = "建窗口失败：应用已退出";
  RunOnUiAndWait([&] {
    {
      // Held for the checks and again for the insertion, but not during Build, whose GTK signals
      // can reach code that takes the same mutex, such as IsShuttingDown. Names are checked on the
      // UI thread, so requests from other threads are handled one after the other.
      MutexLock l(mu_);
      if (phase_ == Phase::Stopping || phase_ == Phase::Done) return;
      if (windows_.count(opts.name) != 0) {
        error = "建窗口失败：窗口名已被占用 " + opts.name;
        return;
      }
    }
    auto made = std::make_shared<GtkWin>(*this, opts);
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
  // Declared after `gone`, and locals are destroyed in reverse order, so the mutex is released
  // before the reference held in `gone`.
  MutexLock l(mu_);
  auto it = windows_.find(w->name());
  // Comparing the pointer as well as the name makes sure that a window removes its own entry and
  // not that of a newer window with the same name.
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
  // Without a callback the message ends here. With one it runs on the task executor and not on the
  // UI thread, so slow handling does not stop the windows. The task holds the window, so it can
  // still be used for a reply after being closed.
  if (!opts_.on_message) return;
  tasks_.Post([f = opts_.on_message, w = std::move(w), m = std::move(message),
               o = std::move(origin)]() mutable { f(w, std::move(m), std::move(o)); });
}

void GtkApp::RaiseNative(const NativeEvent& e) {
  if (opts_.on_native_event) opts_.on_native_event(e);
}

void GtkApp::OnAsset(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  gchar *host = nullptr, *path = nullptr, *query = nullptr;
  // This 404 answer stands unless the address parses, names the asset host and a handler is
  // installed. The page thus gets a complete response in each case and is not left waiting.
  AssetResponse resp{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
  std::string method = "GET";
  if (const gchar* m = webkit_uri_scheme_request_get_http_method(request)) method = m;
  if (g_uri_split(uri, G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path, &query,
                  nullptr, nullptr) &&
      host != nullptr && g_ascii_strcasecmp(host, std::string(kAssetHost).c_str()) == 0 &&
      app->opts_.assets) {
    AssetRequest req;
    req.method = method;
    // The handler receives a path with at least "/" in it, and path and query still
    // percent-encoded, because the split is made with the encoded flag.
    req.path = path != nullptr && path[0] != '\0' ? path : "/";
    req.query = query != nullptr ? query : "";
    resp = app->opts_.assets(req);
  }
  g_free(host);
  g_free(path);
  g_free(query);
  // Must come before the bytes are made, so the stream and its declared length agree: a HEAD
  // request gets the status and headers with a length of 0.
  if (method == "HEAD") resp.body.clear();
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
  // The response takes ownership of this header object when it is set below, so it is not freed
  // here. The content type is also passed on separately, since the engine keeps it as a property
  // of its own beside the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(r, v.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);
  // The engine takes its own reference to the response, and ours is released after it.
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
}

void GtkApp::WatchBuses() {
  // Called by Run after the single-instance check, so a start that merely hands over its arguments
  // opens neither bus here.
  system_bus_ = std::make_unique<Bus>(BusKind::System);
  session_bus_ = std::make_unique<Bus>(BusKind::Session);
  sleep_ = std::make_unique<SleepWatch>(*system_bus_, opts_.logger, [this](bool sleeping) {
    std::vector<Task> list;
    {
      MutexLock l(mu_);
      // Suspend and resume callbacks are copied under the lock and run outside it, as with the
      // started ones, so a callback may register others.
      list = sleeping ? on_suspend_ : on_resume_;
    }
    RunList(list);
  });
  lock_state_.Start(*system_bus_, *session_bus_);
}

void GtkApp::OnCompositedChanged(GdkScreen* screen, gpointer self) {
  static_cast<GtkApp*>(self)->desktop_->CompositingChanged(gdk_screen_is_composited(screen));
}

Result<std::unique_ptr<Application>> NewApplication(AppOptions opts, Executor& message_tasks,
                                                    Clock& clock) {
  // Only X11 is supported: the desktop calls speak Xlib. Said once per process: GDK
  // copies the text on every call and never frees the copy before.
  static const bool x11_only = (gdk_set_allowed_backends("x11"), true);
  (void)x11_only;
  // Returns false when no display can be opened, where gtk_init would end the process, so the
  // caller gets an error it can report.
  if (!gtk_init_check(nullptr, nullptr)) return Error("GTK 初始化失败：打不开显示");
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return Error("GTK 初始化失败：不是 X11 显示");
  // Opens a separate connection to the same display by its name. Direct moves travel on this one,
  // which lets them go out while the UI thread is busy with GTK's.
  auto desktop = CVL_TRY(X11Desktop::Open(gdk_display_get_name(d)));
  return std::unique_ptr<Application>(
      new GtkApp(std::move(opts), message_tasks, clock, std::move(desktop)));
}

}  // namespace cvl::host::gtk
