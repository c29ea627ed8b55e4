/*
 * Brings up a window manager for a test program and gives that program small Xlib helpers to find,
 * read and drive windows. Setup starts the site if asked for, then openbox, and polls the root
 * window until the manager has announced itself; the outcome stays in one file-wide string for
 * tests to read. The window helpers work on the caller's display connection and keep no state, so
 * a test usually searches the tree by process and role, then reads the place found or sends input.
 */
#include "x_desktop.h"

#include <unistd.h>

#include <system_error>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

// Starts non-empty, so a test that runs without the Desktop environment fails its check.
std::string g_desktop_error = "not started";

// Polls the root for the window property an EWMH window manager sets there; n stays 0 while it is
// missing.
bool Managed(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  return WaitUntil(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data);
        if (data != nullptr) XFree(data);
        return n == 1;
      },
      10s);
}

}  // namespace

// A failed step returns early and leaves its reason in g_desktop_error. The process id keeps the
// folders of parallel runs apart.
void Desktop::SetUp() {
  work_ = fs::temp_directory_path() / ("cvl-e2e-" + name_ + "-" + std::to_string(::getpid()));
  fs::create_directories(work_);
  if (with_site_) {
    g_desktop_error = site_.Start(work_.string());
    if (!g_desktop_error.empty()) return;
  }
  if (!wm_.Start({CVL_E2E_OPENBOX}, {}, (work_ / "openbox.out").string())) {
    g_desktop_error = "openbox did not start";
    return;
  }
  // Managed from here on: the window manager has taken the root's redirection.
  Display* d = XOpenDisplay(nullptr);
  bool managed = d != nullptr && Managed(d);
  if (d != nullptr) XCloseDisplay(d);
  g_desktop_error = managed ? "" : "openbox did not take the display";
}

// The folder goes last because openbox writes its output there; with the error code a failed
// removal does not throw.
void Desktop::TearDown() {
  compositor.Stop();
  wm_.Stop();
  if (with_site_) site_.Stop();
  std::error_code ec;
  fs::remove_all(work_, ec);
}

const std::string& DesktopError() {
  return g_desktop_error;
}

// Returning is enough: Xlib's default handler would end the process.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

std::optional<long> Cardinal(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> v;
  // Xlib hands out format 32 items as longs, even where a long has 64 bits.
  if (n == 1 && format == 32) v = *reinterpret_cast<long*>(data);
  XFree(data);
  return v;
}

std::string Role(Display* d, Window w) {
  XTextProperty p{};
  if (!XGetTextProperty(d, w, &p, XInternAtom(d, "WM_WINDOW_ROLE", False)) || p.value == nullptr) {
    return {};
  }
  std::string role(reinterpret_cast<char*>(p.value), p.nitems);
  XFree(p.value);
  return role;
}

// Searches depth first and stops at the first match. A window that vanishes during the walk makes
// XQueryTree fail and counts as no match, provided the X error handler returns.
Window FindClient(Display* d, Window under, pid_t pid, const std::string& role) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    Window w = children[i];
    auto owner = Cardinal(d, w, "_NET_WM_PID");
    if (owner && *owner == pid && Role(d, w) == role) {
      found = w;
    } else {
      found = FindClient(d, w, pid, role);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

Placed Where(Display* d, Window w) {
  Placed p;
  XWindowAttributes a{};
  if (w == 0 || !XGetWindowAttributes(d, w, &a)) return p;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own origin is translated to the root.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child);
  p.width = a.width;
  p.height = a.height;
  // A mapped window below an unmapped ancestor is not viewable either.
  p.viewable = a.map_state == IsViewable;
  return p;
}

std::string Describe(const Placed& p) {
  return std::to_string(p.width) + "×" + std::to_string(p.height) + " at " + std::to_string(p.x) +
         "," + std::to_string(p.y) + (p.viewable ? "" : " (not shown)");
}

Window ActiveWindow(Display* d) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && n == 1) {
    out = *reinterpret_cast<Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return out;
}

void Activate(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  // Source 2 marks the request as a pager's; an application would send 1.
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

void WarpPointer(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

void MovePointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void PressKeys(Display* d, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Only the key is looked up, not its modifiers: "A" presses the same key as "a".
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
  // The events are sent but not waited for, so a caller has to poll for their effect.
  XFlush(d);
}

}  // namespace cvl::e2e
