#pragma once
// The window host: what the shell needs from a desktop web-view platform. The core
// sees the platform only through these classes and the desktop services of
// services.h; hosts (in memory for tests, GTK and WebKitGTK on Linux, and any other
// desktop) implement them. Values, not platform handles, cross this boundary.
//
// Threads. A host has one UI thread: the thread that made the application and runs
// Run. Every host calls back on these threads, and the in-memory host keeps the same
// rules (without a running loop, the thread that drives it plays the UI thread):
//
//   callback                                   thread
//   Window::OnEvent listeners, HookEvent hooks  UI thread (also the Deactivated of
//                                              a popup that lost its hold)
//   AppOptions::on_native_event                UI thread
//   AppOptions::assets                         UI thread (a page waits for the answer)
//   AppOptions::on_message                     a task of its own on the host's executor
//   AppOptions::on_second_instance             a task of its own on the host's executor
//   OnStarted                                  UI thread, once the loop turns
//   OnSuspend, OnResume                        UI thread
//   OnShutdown                                 UI thread, after the loop ended and
//                                              before the last windows close
//   Desktop::WatchForeground listener          UI thread
//   Desktop::WatchCompositing listener         UI thread
//   Desktop::WatchPointerMotion listener       any thread (the UI thread on X11)
//   tray clicks, notification clicks,          a task of its own on the host's executor,
//   shortcut presses, lock-state changes       never the UI thread
//   updater progress and verifying             the thread that called
//                                              Updater::DownloadAndInstall, before it
//                                              returns, in order
//
// Callbacks on the UI thread must be quick and must never wait for anything that
// itself waits for the UI thread (a lock held by a thread inside RunOnUiAndWait).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/result.h"

namespace cvl::host {

struct Services;

// A native window's identity as the platform knows it (on X11 the window id).
// 0 means none.
using NativeHandle = std::uint64_t;

struct Screen {
  std::string id;
  double scale = 1.0;
  Rect bounds;           // device-independent pixels
  Rect work_area;        // device-independent pixels
  Rect physical_bounds;  // physical pixels of the virtual desktop
  Rect physical_work_area;
  bool is_primary = false;
};

// Where a page message came from, as the host saw it (never as the page claims).
// Trust is decided on the origins: an address is not an origin (a sandboxed document
// at a site address has the opaque origin "null"), and the view's address can already
// name a navigation whose document has not come yet. The addresses are for the log
// and for telling the shell's own pages apart.
struct OriginInfo {
  std::string source;      // address of the frame that posted the message
  std::string top_source;  // address of the window's top-level document
  bool is_main_frame = false;
  std::string origin;      // the posting document's origin, "null" when opaque
  std::string top_origin;  // the top-level document's origin, read from that document
  // The origins of the documents that hold the frame, its parent's first and the
  // top-level document's last; empty for the main frame.
  std::vector<std::string> ancestor_origins;
};

// What became of a window's top-level load, as the engine tells it.
struct PageLoad {
  enum class Kind {
    // A new document replaced the one before: the host's own load or the page's
    // navigation. Scripts written for the one before never run in it.
    Committed,
    // The load ended before any document came (refused or reset connection, unknown
    // name, TLS failure). The window keeps what it showed: the engine's error page is
    // never shown. A load that another load or the shell replaced is no failure.
    Failed,
  };
  Kind kind = Kind::Committed;
  std::string url;    // the new document's address, or the address that did not load
  std::string error;  // Failed: the engine's reason, for the log
};
using PageLoadListener = std::function<void(const PageLoad&)>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// The web view's permission kinds, numbered as the page-window options list them.
enum class PermissionKind : int {
  Unknown = 0,
  Microphone = 1,
  Camera = 2,
  Geolocation = 3,
  Notifications = 4,
  OtherSensors = 5,
  ClipboardRead = 6,
  MultipleAutomaticDownloads = 7,
  FileReadWrite = 8,
  Autoplay = 9,
  LocalFonts = 10,
  MidiSystemExclusive = 11,
  WindowManagement = 12,
};
inline constexpr int kPermissionKinds = 13;
enum class PermissionState { Default, Allow, Deny };
using PermissionTable = std::array<PermissionState, kPermissionKinds>;

inline PermissionTable DenyAllPermissions() {
  PermissionTable t;
  t.fill(PermissionState::Deny);
  return t;
}

// What kind of window this is, for the window manager: it decides decorations,
// stacking, focus and whether the window shows in task lists.
enum class WindowTypeHint {
  Normal,
  Dialog,
  Utility,       // a small tool window that floats over the others (the ball)
  PopupMenu,     // a menu opened by the user
  Notification,  // a passing note (the tip)
};

// One shape of a window's input region, in device-independent pixels from the
// window's top-left corner. A circle is centred on (x, y) with `radius`; a rect has
// its top-left at (x, y).
struct InputShape {
  enum class Kind { Rect, Circle };
  Kind kind = Kind::Rect;
  double x = 0, y = 0;
  double width = 0, height = 0;  // Rect
  double radius = 0;             // Circle
  bool operator==(const InputShape&) const = default;
};
// Where a window takes pointer input: absent = everywhere, an empty list = nowhere
// (every click goes to the window below), otherwise the union of the shapes.
using InputRegion = std::optional<std::vector<InputShape>>;

struct WindowOptions {
  std::string name;
  std::string title;
  std::string url;  // a bare path ("/menu/index.html") loads from the local asset origin
  // The page at `url` is not loaded at creation but by LoadHeldPage: a window made early
  // whose page would otherwise compete with a more urgent one.
  bool hold_page = false;
  std::int64_t width = 0, height = 0;
  std::optional<Point> position;  // placed at X and Y (device-independent pixels)
  std::int64_t min_width = 0, min_height = 0;
  bool frameless = false;
  bool always_on_top = false;
  bool resizable = true;
  bool hidden = false;  // hidden at creation
  bool transparent = false;
  std::optional<Rgba> background;
  bool skip_taskbar = false;
  bool no_frameless_decorations = false;
  bool drag_regions = false;  // the page marks regions that move the window
  // A drag on a marked region is carried out by the host itself rather than by the
  // window manager: it takes the pointer, moves the window with every motion and
  // reports MoveLoopLeft on the release, so that the drop point is exact. Small
  // windows that are dropped somewhere in particular (the ball) want it.
  bool host_drag = false;
  bool default_context_menu = true;
  PermissionTable permissions{};  // all Default
  // Whether the window may take the keyboard focus at all (a tip never does).
  bool accept_focus = true;
  WindowTypeHint type_hint = WindowTypeHint::Normal;
  bool sticky = false;  // shown on every workspace
  // A popup that holds the pointer and the keyboard while it is shown (a menu): the
  // window manager neither frames nor activates it, every key comes to it, and a press
  // outside it, or a grab it loses, raises Deactivated after the hold has ended. It
  // needs no activation to work, so it also works when it was opened for a request
  // that brought no user time (a call over the session bus). While it holds them, the
  // desktop reports it as the foreground window.
  bool grab_while_shown = false;
  // Told of the window's top-level loads from the first one on; a listener added
  // after creation may miss a first load that failed at once.
  PageLoadListener on_page_load;
};

enum class WindowEvent {
  Closing,
  Hidden,
  Minimised,
  Maximised,
  Unmaximised,
  Restored,
  MoveEnded,
  ResizeEnded,
  Activated,
  Deactivated,
  // The page's web process ended (crashed, killed, or over its memory limit): the page
  // is gone without a word and shows nothing until the window loads it again.
  PageCrashed,
};

// Handed to hooks, which run before listeners and may cancel the event (a cancelled
// closing keeps the window open).
class EventHookContext {
 public:
  void Cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

using ListenerId = std::uint64_t;

// One native window holding one page. Every operation may be called from any thread;
// the host carries it out on its UI thread. Operations without a result do not wait
// for it: they are queued there in the order each thread called them, and an
// operation with a result that the same thread asks afterwards waits behind them and
// sees their effect. On the UI thread itself every operation runs at once. Only
// MoveNow bypasses the UI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& name() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Brings the window to the foreground, restores it if minimised and focuses the page.
  virtual void Focus() = 0;
  // Focus for an input the user gave elsewhere (a global shortcut): `user_time` is
  // that input's desktop time stamp, which a window manager's focus-stealing
  // prevention asks for before it lets a window come forward. 0 is as Focus.
  virtual void FocusForInput(std::uint64_t user_time) {
    (void)user_time;
    Focus();
  }
  virtual void Close() = 0;
  virtual void Minimise() = 0;
  // Shows the window minimised: on the task bar or dock, not on screen.
  virtual void ShowMinimised() = 0;
  virtual void Maximise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsMinimised() = 0;
  virtual bool IsMaximised() = 0;
  virtual Rect Bounds() = 0;          // device-independent pixels
  virtual Rect PhysicalBounds() = 0;  // physical pixels
  virtual void SetPhysicalBounds(Rect r) = 0;
  virtual std::optional<Screen> CurrentScreen() = 0;
  virtual void SetUrl(std::string_view url) = 0;
  // Loads the page held at creation (hold_page); later calls, and calls after SetUrl
  // or for a window that held none, do nothing.
  virtual void LoadHeldPage() = 0;
  // Loads the page the window shows again (in a new web process if its own ended).
  virtual void Reload() = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetBackgroundColour(Rgba c) = 0;
  // Runs script in the main frame's document, once that document has posted the
  // runtime-ready message. A script belongs to the document it was written for: the
  // one shown when it is called, or, after SetUrl, the one that load brings. It never
  // runs in a later document, and never in a document whose origin is neither the
  // site origin nor the local asset origin.
  virtual void RunScript(std::string_view script) = 0;
  // True: every click passes through the window (an empty input region); false: the
  // window takes them everywhere again.
  virtual void SetIgnoreMouseEvents(bool ignore) = 0;
  // The window takes pointer input only inside `region` (see InputRegion). Kept while
  // the window is hidden and shown again; SetIgnoreMouseEvents replaces it.
  virtual void SetInputRegion(InputRegion region) = 0;
  // Where the window draws something (see InputRegion; absent = the whole window).
  // While no compositing manager runs, the transparent parts of a window show black:
  // the host then cuts the window to this region, so the desktop shows around it.
  // With a compositing manager the whole window shows, transparency and shadows
  // included. The host switches by itself when one starts or stops. Kept while the
  // window is hidden and shown again.
  virtual void SetClipRegion(InputRegion region) = 0;
  // Moves the window's top-left corner to `physical_top_left` at once, without
  // resizing, restacking or activating it, and without waiting for the UI thread: for
  // many moves a second from a thread of the caller's (the pet's frames). The move is
  // handed to the display before this returns; PhysicalBounds and Bounds read
  // afterwards report the new place. An error when the window is closed.
  virtual Status MoveNow(Point physical_top_left) = 0;
  virtual NativeHandle Handle() = 0;

  virtual ListenerId OnEvent(WindowEvent e, std::function<void()> listener) = 0;
  virtual ListenerId HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) = 0;
  // Listeners of the top-level loads (see PageLoad), on the UI thread. Committed is
  // told while the engine reports it, before any message of the new document: its
  // listeners must not load a page into the window. Failed is told afterwards.
  virtual ListenerId OnPageLoad(PageLoadListener listener) = 0;
  virtual void RemoveListener(ListenerId id) = 0;
};

// What the host reports from the platform's window events: display change, work-area
// change, entering and leaving a move loop, activation.
struct NativeEvent {
  enum class Kind { DisplayChanged, WorkAreaChanged, MoveLoopEntered, MoveLoopLeft, Activate };
  Kind kind = Kind::DisplayChanged;
  NativeHandle window = 0;
  bool active = false;    // Activate: the window became active (not deactivated)
  bool by_click = false;  // Activate: by a mouse click
};

struct AssetRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // the URL path, as requested (still escaped)
  std::string query;   // raw query, without "?"
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;
using RawMessageHandler = std::function<void(
    const std::shared_ptr<Window>& window, std::string message, std::optional<OriginInfo> origin)>;

// The native desktop calls the components make directly.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual NativeHandle ForegroundWindow() = 0;
  virtual bool SetForegroundWindow(NativeHandle w) = 0;
  virtual bool IsWindow(NativeHandle w) = 0;
  virtual bool IsWindowVisible(NativeHandle w) = 0;
  // Process that owns a window, 0 when unknown.
  virtual std::int64_t WindowProcessId(NativeHandle w) = 0;
  virtual std::int64_t CurrentProcessId() = 0;
  virtual Result<Point> PointerPosition() = 0;  // physical pixels
  // Calls `listener` soon after the pointer moves anywhere on the desktop, for the life
  // of the process, so that whoever polls the pointer may rest while it stays put. The
  // listener may run on any thread (the UI thread on X11), often, and must be quick.
  // Hosts that cannot tell answer an error: their pointer is polled all the time.
  virtual Status WatchPointerMotion(std::function<void()> listener) {
    (void)listener;
    return Error("这个桌面报告不了指针的移动");
  }
  // Time since the user last touched keyboard or mouse.
  virtual Result<Duration> IdleTime() = 0;
  // Moves a top-level window without resizing or restacking it. For the shell's own
  // windows, Window::MoveNow is the cheaper way.
  virtual Status MoveWindow(NativeHandle w, Point physical_top_left) = 0;
  virtual Status ShowWithoutActivating(NativeHandle w) = 0;
  // Whether the window `w` is a full-screen window covering the given screen. Only the
  // window asked about counts: a full-screen program behind another window, or on
  // another screen, is no reason for anything to step aside.
  virtual Result<bool> IsFullscreenOn(NativeHandle w, const Screen& screen) = 0;

  // Calls `listener` with every new foreground window, for the life of the process.
  // Called once, on the UI thread; the listener runs there and must be quick. Hosts
  // that cannot watch the foreground answer an error.
  virtual Status WatchForeground(std::function<void(NativeHandle)> listener) {
    (void)listener;
    return Error("这个桌面报告不了前台窗口的变化");
  }
  // The platform's word on full-screen programs as a whole, apart from any window.
  // Hosts without such a notion report neither.
  struct PresentationState {
    bool exclusive = false;  // a program owns the display in an exclusive full-screen mode
    bool busy = false;       // a full-screen program runs or presentation settings apply
    bool operator==(const PresentationState&) const = default;
  };
  virtual Result<PresentationState> Presentation() { return PresentationState{}; }
  // Calls `listener` soon after anything changes that may change what IsFullscreenOn
  // or Presentation answer (the active window, the windows on screen, their state and
  // size, the screens), for the life of the process, so that whoever asks them may wait
  // for news instead of asking all the time. Spurious calls are allowed. The listener
  // may run on any thread (the UI thread on X11) and must be quick. Hosts that cannot
  // tell answer an error: their answers are sampled once a second.
  virtual Status WatchFullscreenChanges(std::function<void()> listener) {
    (void)listener;
    return Error("这个桌面报告不了全屏状态的变化");
  }

  // Whether a compositing manager runs now. Without one, the transparent parts of a
  // transparent window show black, so what is drawn there must be cut to shape.
  virtual bool IsCompositing() = 0;
  // Calls `listener` with the new answer whenever a compositing manager starts or
  // stops, for the life of the process. Called on the UI thread; the listener runs
  // there.
  virtual Status WatchCompositing(std::function<void(bool)> listener) = 0;
};

// A per-user store of small values that the platform keeps for programs (a registry
// where the desktop has one; files under the user's configuration folder on Linux).
// Desktop services (autostart and the like) never go through it: they write what the
// desktop itself reads.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual Result<std::optional<std::string>> Get(std::string_view place, std::string_view key) = 0;
  virtual Status Set(std::string_view place, std::string_view key, std::string_view value) = 0;
  virtual Status Delete(std::string_view place, std::string_view key) = 0;
};

struct AppOptions {
  std::string name;
  // The short name users see (notifications, start-up entries), and the application
  // identifier that names the desktop's files for it (desktop entry, autostart entry).
  std::string display_name;
  std::string app_id;
  // The web application's origin as the engine writes origins ("https://host[:port]").
  // Its documents and the local asset origin's get the page API and the scripts the
  // shell writes; no other document does.
  std::string site_origin;
  Logger* logger = nullptr;
  // The application's data folder. The host keeps the web engine's data in a folder
  // of it named after the engine; empty: the engine keeps nothing on disk.
  std::string data_folder;
  std::string single_instance_key;
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  AssetHandler assets;
  RawMessageHandler on_message;
  std::function<void(const NativeEvent&)> on_native_event;
  // The application icon (PNG bytes) for the tray and notifications; may be empty.
  std::string icon_png;
  // Updates may come over plain http from a loopback host: only for a build whose site
  // runs on this machine.
  bool allow_loopback_updates = false;
};

class Application {
 public:
  virtual ~Application() = default;

  // Runs the event loop on the calling thread until Quit. Every window's close goes
  // through before it returns.
  virtual Status Run() = 0;
  virtual void Quit() = 0;
  virtual bool IsShuttingDown() = 0;

  virtual void OnStarted(Task t) = 0;
  virtual void OnSuspend(Task t) = 0;
  virtual void OnResume(Task t) = 0;
  virtual void OnShutdown(Task t) = 0;

  // Runs `t` on the UI thread (at once when called there) and waits for it. An error
  // when the UI thread takes no more work (Run returned early or has ended, or the
  // application is going away): `t` did not run then, and the caller is not kept
  // waiting.
  virtual Status RunOnUiAndWait(Task t) = 0;
  // Queues `t` for the UI thread; dropped once it takes no more work.
  virtual void PostToUi(Task t) = 0;

  virtual std::vector<Screen> Screens() = 0;
  virtual std::optional<Screen> PrimaryScreen() = 0;
  virtual std::optional<Screen> ScreenById(std::string_view id) = 0;

  virtual Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& opts) = 0;
  virtual std::shared_ptr<Window> FindWindow(std::string_view name) = 0;
  virtual Status OpenInBrowser(std::string_view url) = 0;

  virtual Desktop& desktop() = 0;
  virtual KeyValueStore& store() = 0;
  // The desktop services (tray icon, notifications, shortcuts, autostart, updater,
  // process facts, lock state), each of which may be unavailable on this desktop.
  // They live as long as the application.
  virtual Services services() = 0;
};

// Texts of the page side of the host: messages beginning with the reserved prefix are
// the host's own; a page posts the runtime-ready message before the host runs script in it.
inline constexpr std::string_view kReservedPrefix = "cvlhost:";
inline constexpr std::string_view kRuntimeReady = "cvlhost:runtime-ready";
// A page of a window made with `drag_regions` asks the host to move the window with the
// pointer. Honoured only while the primary button that went down in that window is
// still held.
inline constexpr std::string_view kDragMessage = "cvlhost:drag";

// The local asset origin: a window whose URL is a bare path shows
// kAssetScheme://kAssetHost/<path> (an engine that cannot register a scheme of its
// own would use "http" and a virtual host name). Requests at or under kReservedRuntimePath belong
// to the host's own page runtime and are refused by the asset handler.
inline constexpr std::string_view kAssetScheme = "cvl-asset";
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kReservedRuntimePath = "/cvlhost";

}  // namespace cvl::host
