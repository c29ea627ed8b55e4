/*
 * Answers questions about windows, the pointer and idle time, and moves, shows or activates
 * windows, over a private X connection that Open creates and mu_ guards. A query takes mu_, makes
 * its round trips and turns an X error into a failed or empty answer, because OnXError swallows
 * errors on trapped displays. Changes come the other way: the application calls
 * RootPropertyChanged, CompositingChanged, FullscreenMayHaveChanged and PointerMoved, which pass
 * them on to the listeners the Watch methods stored. Helpers ending in Locked expect mu_ to be
 * held. No method takes one of the three mutexes while holding another.
 */
#include "host/gtk/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

// Xlib names a type after our status values.
#undef Status

namespace cvl::host::gtk {

namespace {

// The displays whose errors the helper answers itself, and the handler that was in
// place before, for every other display. Xlib calls the handler on the thread that
// reads the error, inside a call on that display.
Mutex g_trap_mu;
std::vector<Display*> g_trapped GUARDED_BY(g_trap_mu);
std::atomic<XErrorHandler> g_previous{nullptr};

int OnXError(Display* d, XErrorEvent* e) {
  {
    // The lock ends with this block, so the previous handler, which is foreign code, never runs
    // under g_trap_mu.
    MutexLock l(g_trap_mu);
    if (std::find(g_trapped.begin(), g_trapped.end(), d) != g_trapped.end()) return 0;
  }
  XErrorHandler previous = g_previous.load();
  return previous != nullptr ? previous(d, e) : 0;
}

// Lists the display first and installs the handler second, so OnXError already knows `d` when it
// takes over.
void Trap(Display* d) {
  {
    MutexLock l(g_trap_mu);
    g_trapped.push_back(d);
  }
  // Installed again by every connection, in case someone replaced the handler since;
  // whatever was there serves the other displays.
  XErrorHandler before = XSetErrorHandler(OnXError);
  // When our own handler was already in place it must not be stored as the previous one: OnXError
  // would then call itself without end for a display that is not trapped.
  if (before != OnXError) g_previous.store(before);
}

void Untrap(Display* d) {
  MutexLock l(g_trap_mu);
  g_trapped.erase(std::remove(g_trapped.begin(), g_trapped.end(), d), g_trapped.end());
}

// The child of the root that holds `w` (the window as the window manager framed it).
::Window TopOf(Display* d, ::Window w) {
  ::Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  // Climbs one parent per round trip until the parent is the root. For a client inside a frame
  // inside the root, the second query returns the frame. A window that vanishes on the way gives
  // 0.
  while (w != 0) {
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids != nullptr) XFree(kids);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<X11Desktop>> X11Desktop::Open(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (d == nullptr) return Error("连不上 X 显示：" + display_name);
  Trap(d);
  std::unique_ptr<X11Desktop> out(new X11Desktop());
  MutexLock l(out->mu_);
  out->dpy_ = d;
  // The order must match the fields of Atoms, because the results are copied over by position
  // below.
  const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK",
                         "_NET_CLIENT_LIST",   "_NET_WM_PID",
                         "_NET_WM_STATE",      "_NET_WM_STATE_FULLSCREEN",
                         "_NET_WM_USER_TIME",  "_NET_CLIENT_LIST_STACKING"};
  Atom atoms[std::size(names)] = {};
  // False creates names the server does not know yet, so a missing window manager still leaves
  // usable atoms whose properties are simply absent.
  XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  out->atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
  return out;
}

X11Desktop::~X11Desktop() {
  MutexLock l(mu_);
  if (dpy_ == nullptr) return;
  // Closed while still trapped: XCloseDisplay syncs with the server and may read late errors,
  // which OnXError must still recognise as ours.
  XCloseDisplay(dpy_);
  Untrap(dpy_);
}

// Reads up to 1024 items of a 32-bit property. A vanished window, a missing property, another type
// and another format all give an empty vector, so callers need only test for that.
std::vector<unsigned long> X11Desktop::Property32Locked(NativeHandle w, unsigned long property,
                                                        unsigned long type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, w, property, 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return out;
  }
  if (data != nullptr && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
    out.assign(v, v + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Whether a window manager that speaks EWMH is running.
bool X11Desktop::HasEwmhLocked() {
  auto check = Property32Locked(DefaultRootWindow(dpy_), atoms_.supporting_wm_check, XA_WINDOW);
  return !check.empty() && check[0] != 0;
}

NativeHandle X11Desktop::ForegroundLocked() {
  // Asked anew on every call, so a window manager that starts or quits is noticed. With one
  // running, 0 means no active window, and the input focus is not consulted.
  if (HasEwmhLocked()) return ActiveLocked();
  // Without a window manager the focus window is the foreground window.
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return TopOf(dpy_, focus);
}

NativeHandle X11Desktop::ActiveLocked() {
  auto v = Property32Locked(DefaultRootWindow(dpy_), atoms_.active_window, XA_WINDOW);
  return v.empty() ? 0 : v[0];
}

NativeHandle X11Desktop::ForegroundWindow() {
  // Read before taking mu_, so the answer for a held popup never waits for another thread's round
  // trip.
  if (NativeHandle held = held_popup_.load(); held != 0) return held;
  MutexLock l(mu_);
  return ForegroundLocked();
}

// True means the window existed and the request went out; a window manager may still decline it.
bool X11Desktop::SetForegroundWindow(NativeHandle w) {
  MutexLock l(mu_);
  XWindowAttributes a;
  if (w == 0 || !XGetWindowAttributes(dpy_, w, &a)) return false;
  ::Window root = DefaultRootWindow(dpy_);
  if (HasEwmhLocked()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atoms_.active_window;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: window managers honour it without a timestamp
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(dpy_, w);
    // The server refuses the focus to a window that is not viewable, so such a window is only
    // raised.
    if (a.map_state == IsViewable) XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  }
  XSync(dpy_, False);
  return true;
}

namespace {

// The client window a window manager keeps inside its frame: the one that carries
// WM_STATE, searched depth first.
::Window ClientIn(Display* d, ::Window w, Atom wm_state, int depth) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of 0 fetches no data and only tests existence: the type comes back as non-zero when
  // the window has the property, whatever its type.
  if (XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) == Success) {
    if (data != nullptr) XFree(data);
    if (type != 0) return w;
  }
  // Checked after the window's own test, so depths 0 to 4 are tested but nothing below depth 4 is
  // searched.
  if (depth > 3) return 0;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  ::Window found = 0;
  // XQueryTree lists children from bottom to top, so walking backwards tries the topmost child
  // first.
  for (unsigned int i = count; i > 0 && found == 0; --i) {
    found = ClientIn(d, children[i - 1], wm_state, depth + 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

void X11Desktop::ActivateAt(Point physical) {
  ::Window client = 0;
  {
    MutexLock l(mu_);
    ::Window root = DefaultRootWindow(dpy_);
    ::Window child = 0;
    int x = 0, y = 0;
    // Translating from the root to itself leaves the point as it is; the call is made for `child`,
    // the root's mapped child under that point, which is 0 over the bare root.
    if (!XTranslateCoordinates(dpy_, root, root, static_cast<int>(physical.x),
                               static_cast<int>(physical.y), &x, &y, &child) ||
        child == 0) {
      return;
    }
    client = ClientIn(dpy_, child, XInternAtom(dpy_, "WM_STATE", False), 0);
  }
  // Outside the block above because SetForegroundWindow takes mu_ itself.
  if (client != 0) SetForegroundWindow(client);
}

bool X11Desktop::IsWindow(NativeHandle w) {
  MutexLock l(mu_);
  XWindowAttributes a;
  return w != 0 && XGetWindowAttributes(dpy_, w, &a) != 0;
}

bool X11Desktop::ViewableLocked(NativeHandle w) {
  XWindowAttributes a;
  // IsViewable needs the window and all its ancestors mapped, so a mapped window inside an
  // unmapped frame does not count.
  return w != 0 && XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
}

bool X11Desktop::IsWindowVisible(NativeHandle w) {
  MutexLock l(mu_);
  return ViewableLocked(w);
}

std::int64_t X11Desktop::WindowProcessId(NativeHandle w) {
  MutexLock l(mu_);
  if (w == 0) return 0;
  auto v = Property32Locked(w, atoms_.wm_pid, XA_CARDINAL);
  return v.empty() ? 0 : static_cast<std::int64_t>(v[0]);
}

std::int64_t X11Desktop::CurrentProcessId() {
  return getpid();
}

Result<Point> X11Desktop::PointerPosition() {
  MutexLock l(mu_);
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on another screen of the display than this root window.
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    return Error("XQueryPointer 失败：指针不在这块屏幕上");
  }
  return Point{rx, ry};
}

Status X11Desktop::WatchPointerMotion(std::function<void()> listener) {
  MutexLock l(motion_mu_);
  if (!reports_motion_) return Error("这个显示报告不了指针的移动");
  motion_listeners_.push_back(std::move(listener));
  return Ok();
}

void X11Desktop::SetReportsPointerMotion(bool on) {
  MutexLock l(motion_mu_);
  reports_motion_ = on;
}

void X11Desktop::PointerMoved() {
  // Unlike the other listeners, these run with the mutex held and without a copy, so a listener
  // must not call WatchPointerMotion or SetReportsPointerMotion.
  MutexLock l(motion_mu_);
  for (auto& f : motion_listeners_) f();
}

Result<Duration> X11Desktop::IdleTime() {
  if (idle_source_) {
    // An error from the session's source is not passed on; the X count below is used instead.
    if (auto session = idle_source_(); session.ok()) return *session;
  }
  MutexLock l(mu_);
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(dpy_, &event_base, &error_base)) {
    return Error("X 服务器没有屏保扩展，读不到空闲时间");
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return Error("XScreenSaverAllocInfo 失败");
  // The outcome is kept in `st` rather than returned at once, so both paths reach the XFree.
  Status st = Ok();
  Duration idle{};
  if (!XScreenSaverQueryInfo(dpy_, DefaultRootWindow(dpy_), info)) {
    st = Error("XScreenSaverQueryInfo 失败");
  } else {
    idle = std::chrono::milliseconds(info->idle);
  }
  XFree(info);
  if (!st.ok()) return st.error();
  return idle;
}

Status X11Desktop::MoveWindow(NativeHandle w, Point p) {
  MutexLock l(mu_);
  XWindowAttributes a;
  // This round trip is what tells a missing window from a present one; the move itself is only
  // sent, so Ok does not mean it was carried out.
  if (w == 0 || !XGetWindowAttributes(dpy_, w, &a)) return Error("移动窗口失败：窗口不存在");
  XMoveWindow(dpy_, w, static_cast<int>(p.x), static_cast<int>(p.y));
  XFlush(dpy_);
  return Ok();
}

Status X11Desktop::ShowWithoutActivating(NativeHandle w) {
  // Asked before mu_ is taken, so the toolkit's work runs without our lock.
  if (own_show_ && own_show_(w)) return Ok();
  MutexLock l(mu_);
  XWindowAttributes a;
  if (w == 0 || !XGetWindowAttributes(dpy_, w, &a)) return Error("显示窗口失败：窗口不存在");
  // A user time of 0 asks the window manager not to focus the window when it maps.
  long zero = 0;
  // Has to precede the map request, since the window manager looks at the property when the window
  // maps. Format 32 takes its data as longs, hence the type of `zero`.
  XChangeProperty(dpy_, w, atoms_.wm_user_time, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&zero), 1);
  XMapWindow(dpy_, w);
  XFlush(dpy_);
  return Ok();
}

Result<bool> X11Desktop::IsFullscreenOn(NativeHandle w, const Screen& screen) {
  MutexLock l(mu_);
  if (w == 0 || !ViewableLocked(w)) return false;
  // X11 has no exclusive mode: a full-screen program is a window in the window
  // manager's full-screen state that covers the monitor.
  auto state = Property32Locked(w, atoms_.wm_state, XA_ATOM);
  bool is_fullscreen = false;
  for (unsigned long s : state) is_fullscreen |= (s == atoms_.wm_state_fullscreen);
  if (!is_fullscreen) return false;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return false;
  int x = 0, y = 0;
  ::Window child = 0;
  // The attributes give a position relative to the parent, possibly a frame, so the window's
  // corner is translated to root coordinates.
  if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child)) return false;
  const Rect& m = screen.physical_bounds;
  // Covering is enough, an exact fit is not needed: a 3840x1080 window at 0,0 counts on a
  // 1920x1080 monitor at 0,0 and on its twin at 1920,0.
  return x <= m.x && y <= m.y && x + a.width >= m.x + m.width && y + a.height >= m.y + m.height;
}

Status X11Desktop::WatchForeground(std::function<void(NativeHandle)> listener) {
  if (!listener) return Error("前台窗口监听为空");
  MutexLock l(mu_);
  // Only what changes from now on is news.
  if (foreground_listeners_.empty()) last_active_ = ActiveLocked();
  foreground_listeners_.push_back(std::move(listener));
  return Ok();
}

Status X11Desktop::WatchFullscreenChanges(std::function<void()> listener) {
  if (!listener) return Error("全屏变化监听为空");
  {
    MutexLock l(mu_);
    if (!HasEwmhLocked()) return Error("没有维护窗口列表的窗口管理器，报告不了全屏状态的变化");
  }
  MutexLock l(fullscreen_mu_);
  if (!follow_clients_) return Error("这个显示报告不了全屏状态的变化");
  fullscreen_listeners_.push_back(std::move(listener));
  return Ok();
}

void X11Desktop::FollowClients(std::function<void(const std::vector<unsigned long>&)> follow) {
  std::vector<unsigned long> clients;
  {
    MutexLock l(mu_);
    clients = Property32Locked(DefaultRootWindow(dpy_), atoms_.client_list, XA_WINDOW);
  }
  // Called at once with the current list, so `follow` must not be empty, and with no lock held. It
  // is stored afterwards for RootPropertyChanged to use.
  follow(clients);
  MutexLock l(fullscreen_mu_);
  follow_clients_ = std::move(follow);
}

void X11Desktop::FullscreenMayHaveChanged() {
  std::vector<std::function<void()>> listeners;
  {
    MutexLock l(fullscreen_mu_);
    // Copied so that the listeners run unlocked and may register others; one added meanwhile first
    // hears of the next change.
    listeners = fullscreen_listeners_;
  }
  for (auto& f : listeners) f();
}

void X11Desktop::RootPropertyChanged(unsigned long atom) {
  // Each of these can change which window is full-screen or in front, so the full-screen listeners
  // are told even if no state property changed. The active window goes on to the foreground part
  // below.
  if (atom == atoms_.client_list || atom == atoms_.client_list_stacking ||
      atom == atoms_.supporting_wm_check || atom == atoms_.active_window) {
    std::function<void(const std::vector<unsigned long>&)> follow;
    {
      MutexLock l(fullscreen_mu_);
      // Left empty for the other three atoms, which do not change the set of clients to follow.
      if (atom == atoms_.client_list) follow = follow_clients_;
    }
    if (follow) {
      std::vector<unsigned long> clients;
      {
        MutexLock l(mu_);
        clients = Property32Locked(DefaultRootWindow(dpy_), atom, XA_WINDOW);
      }
      follow(clients);
    }
    FullscreenMayHaveChanged();
  }
  if (atom != atoms_.active_window) return;
  std::vector<std::function<void(NativeHandle)>> listeners;
  NativeHandle now = 0;
  {
    MutexLock l(mu_);
    if (foreground_listeners_.empty()) return;
    // Read the value now rather than trust the order of events: a burst of changes
    // ends with the window that is really in front.
    now = ActiveLocked();
    // With A active, the values A, 0, A report A once: the rewrite stops here, 0 is only
    // remembered, and the last A differs from it.
    if (now == last_active_) return;
    last_active_ = now;
    // "No active window" (the desktop, or between two windows) is remembered, so the
    // same window coming back is reported again, but is no foreground window itself.
    if (now == 0) return;
    listeners = foreground_listeners_;
  }
  for (auto& f : listeners) f(now);
}

Result<Desktop::PresentationState> X11Desktop::Presentation() {
  MutexLock l(mu_);
  PresentationState state;
  NativeHandle front = ForegroundLocked();
  // No front window, or one not on screen, gives the default state rather than an error.
  if (front == 0 || !ViewableLocked(front)) return state;
  for (unsigned long s : Property32Locked(front, atoms_.wm_state, XA_ATOM)) {
    if (s == atoms_.wm_state_fullscreen) state.busy = true;
  }
  return state;
}

bool X11Desktop::IsCompositing() {
  MutexLock l(mu_);
  // The selection is named per screen: for screen 0 it is _NET_WM_CM_S0. Having an owner is the
  // sign that a compositing manager runs.
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_));
  Atom selection = XInternAtom(dpy_, name.c_str(), False);
  return XGetSelectionOwner(dpy_, selection) != None;
}

Status X11Desktop::WatchCompositing(std::function<void(bool)> listener) {
  if (!listener) return Error("合成器监听为空");
  MutexLock l(mu_);
  compositing_listeners_.push_back(std::move(listener));
  return Ok();
}

void X11Desktop::CompositingChanged(bool on) {
  std::vector<std::function<void(bool)>> listeners;
  {
    MutexLock l(mu_);
    int now = on ? 1 : 0;
    // Starting from -1, the first report always passes, whether on or off; after that a repeated
    // value is dropped.
    if (last_compositing_ == now) return;
    last_compositing_ = now;
    listeners = compositing_listeners_;
  }
  for (auto& f : listeners) f(on);
}

void X11Desktop::MoveOwnWindow(NativeHandle w, Point p) {
  MutexLock l(mu_);
  // Existence is not checked, as that would cost the round trip this method avoids.
  XMoveWindow(dpy_, w, static_cast<int>(p.x), static_cast<int>(p.y));
  XFlush(dpy_);
}

void X11Desktop::Sync() {
  MutexLock l(mu_);
  XSync(dpy_, False);
}

}  // namespace cvl::host::gtk
