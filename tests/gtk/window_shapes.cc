// What the window host adds for the ball, the pet and the popups, on a real X server:
// input regions made of shapes, window-manager hints, the compositing manager's
// presence, and window operations that do not wait for the UI thread.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "gtk/host_fixture.h"

// After the test framework: Xlib's macros (None, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdk.h>

#undef Status
#undef Bool

namespace cvl::host::gtk::testing {
namespace {

// Checks against the X server's own state, not GTK's idea of it: the fixture opens a second
// connection, and the helpers ask through that one. Requests GTK has only buffered are invisible
// there, so a test calls SyncX after changing a window and before looking.
class Shapes : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeApp();
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    // A failed assertion in SetUp skips the test body but not TearDown, so the connection may be
    // null here.
    if (d_ != nullptr) XCloseDisplay(d_);
    HostTest::TearDown();
  }
  // The display sync returns once the server has handled what GTK sent; the short turn of the loop
  // then lets the answering events and queued work run.
  void SyncX() {
    gdk_display_sync(gdk_display_get_default());
    PumpFor(50);
  }
  // The rectangles are copied out before Xlib's array is freed. An empty result means that no
  // point of the window takes input.
  std::vector<XRectangle> InputRects(NativeHandle w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
    std::vector<XRectangle> out(r, r + (r != nullptr ? count : 0));
    if (r != nullptr) XFree(r);
    return out;
  }
  bool TakesClickAt(NativeHandle w, int x, int y) {
    for (const XRectangle& r : InputRects(w)) {
      // Right and bottom edges are exclusive: a rectangle at x 10 with width 60 takes clicks from
      // 10 to 69.
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  }
  // Asks for any property type, so it reads cardinals such as the desktop number as well as atoms,
  // up to 64 items. A property that is not set gives an empty list.
  std::vector<unsigned long> Atoms(NativeHandle w, const char* name) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, AnyPropertyType,
                           &actual, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      // Xlib hands format 32 items over as an array of longs, even where a long has 64 bits, so
      // the cast must not be to a 32-bit type.
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  bool HasAtom(NativeHandle w, const char* property, const char* atom) {
    Atom a = XInternAtom(d_, atom, False);
    for (auto v : Atoms(w, property)) {
      if (v == a) return true;
    }
    return false;
  }
  Point WhereX(NativeHandle w) {
    XSync(d_, False);
    int x = 0, y = 0;
    ::Window child = 0;
    // Translating the window's own corner to the root gives its place on the screen even if a
    // window manager has put it inside a frame.
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  Display* d_ = nullptr;
};

TEST_F(Shapes, InputRegionOfShapesReachesTheXServerHiddenOrShown) {
  auto made = app_->CreateWindow(Options("ball", "about:blank", true));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  NativeHandle h = w->Handle();
  // A ball and a bubble below it.
  w->SetInputRegion(std::vector<InputShape>{{InputShape::Kind::Circle, 40, 40, 0, 0, 28},
                                            {InputShape::Kind::Rect, 10, 100, 60, 20, 0}});
  SyncX();
  EXPECT_TRUE(TakesClickAt(h, 40, 40));
  // The circle has its centre at 40,40 and radius 28. This point is 27 above the centre, so just
  // inside; 16,16 is 24 off both ways, about 34 away, so outside although the bounding box from 12
  // to 68 holds it.
  EXPECT_TRUE(TakesClickAt(h, 40, 13)) << "top of the ball";
  EXPECT_FALSE(TakesClickAt(h, 16, 16)) << "corner of the ball's box";
  EXPECT_TRUE(TakesClickAt(h, 15, 110));
  EXPECT_FALSE(TakesClickAt(h, 5, 110));
  EXPECT_FALSE(TakesClickAt(h, 40, 90)) << "between ball and bubble";
  w->Show();
  SyncX();
  EXPECT_TRUE(TakesClickAt(h, 40, 40)) << "showing keeps the region";
  EXPECT_FALSE(TakesClickAt(h, 16, 16));

  w->SetIgnoreMouseEvents(true);
  SyncX();
  EXPECT_TRUE(InputRects(h).empty());
  // Taking the region away also ends the ignoring set above, with no call to
  // SetIgnoreMouseEvents(false): the whole window takes clicks again, up to its far corner.
  w->SetInputRegion(std::nullopt);
  SyncX();
  EXPECT_TRUE(TakesClickAt(h, 16, 16));
  EXPECT_TRUE(TakesClickAt(h, 399, 299));
}

TEST_F(Shapes, WindowManagerHintsGoOnBeforeTheFirstMap) {
  struct Case {
    WindowTypeHint hint;
    const char* atom;
  } cases[] = {
      {WindowTypeHint::Normal, "_NET_WM_WINDOW_TYPE_NORMAL"},
      {WindowTypeHint::Utility, "_NET_WM_WINDOW_TYPE_UTILITY"},
      {WindowTypeHint::PopupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU"},
      {WindowTypeHint::Notification, "_NET_WM_WINDOW_TYPE_NOTIFICATION"},
      {WindowTypeHint::Dialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
  };
  int n = 0;
  for (const auto& c : cases) {
    WindowOptions o = Options("extra-" + std::to_string(++n), "about:blank", true);
    o.type_hint = c.hint;
    o.accept_focus = c.hint != WindowTypeHint::Notification;
    o.sticky = c.hint == WindowTypeHint::Utility;
    auto w = app_->CreateWindow(o);
    ASSERT_TRUE(w.ok());
    NativeHandle h = (*w)->Handle();
    SyncX();
    // Looked at before Show, because a window manager reads the type when the window is first
    // mapped.
    EXPECT_TRUE(HasAtom(h, "_NET_WM_WINDOW_TYPE", c.atom)) << c.atom;
    (*w)->Show();
    SyncX();
    XWMHints* hints = XGetWMHints(d_, h);
    ASSERT_NE(hints, nullptr);
    // Without this flag the input field carries no meaning, and the next check would compare
    // nothing.
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_EQ(hints->input != False, o.accept_focus) << c.atom;
    XFree(hints);
    EXPECT_EQ(HasAtom(h, "_NET_WM_STATE", "_NET_WM_STATE_STICKY"), o.sticky) << c.atom;
    auto desktop = Atoms(h, "_NET_WM_DESKTOP");
    if (o.sticky) {
      ASSERT_EQ(desktop.size(), 1u);
      // The mask keeps the 32 bits the property really has, whatever the upper half of a 64-bit
      // long holds.
      EXPECT_EQ(desktop[0] & 0xFFFFFFFFu, 0xFFFFFFFFu) << "on every workspace";
    }
  }
}

TEST_F(Shapes, CompositingManagerIsReportedAsItComesAndGoes) {
  gchar* xcompmgr = g_find_program_in_path("xcompmgr");
  if (xcompmgr == nullptr) GTEST_SKIP() << "xcompmgr is not installed (scripts/install-deps)";
  Desktop& desk = app_->desktop();
  std::vector<bool> heard;
  ASSERT_TRUE(desk.WatchCompositing([&](bool on) { heard.push_back(on); }).ok());
  EXPECT_FALSE(desk.IsCompositing()) << "bare Xvfb runs none";

  const gchar* argv[] = {xcompmgr, nullptr};
  GPid pid = 0;
  // The child is left unreaped so that waitpid below can collect it.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &pid, nullptr));
  g_free(xcompmgr);
  // Exactly one report is expected: the state at the time of watching is not told, and a repeated
  // one would fail the comparison. The outcome is kept and asserted only after the child is
  // stopped, so a failure does not leave xcompmgr running for later tests.
  bool came = Pump([&] { return heard == std::vector<bool>{true}; }, 10000);
  bool reported = desk.IsCompositing();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  ASSERT_TRUE(came) << "no report of the compositing manager starting";
  EXPECT_TRUE(reported);
  ASSERT_TRUE(Pump([&] { return heard == (std::vector<bool>{true, false}); }, 10000));
  EXPECT_FALSE(desk.IsCompositing());
}

TEST_F(Shapes, DirectMovesAndOperationsWithoutResultDoNotWaitForTheUiThread) {
  WindowOptions o = Options("ball", "about:blank");
  o.position = Point{100, 100};
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok());
  auto w = *made;
  NativeHandle h = w->Handle();
  SyncX();
  ASSERT_TRUE(Pump([&] { return WhereX(h).x == 100; }, 5000));

  // This thread is the UI thread, and it turns no loop while the other one works: a
  // call that waited for it would never come back.
  auto frames = std::async(std::launch::async, [&] {
    Status last = Ok();
    // Stops at the first failed move and returns its status. The sixtieth frame goes to 100 + 60 *
    // 4 = 340, the x expected below.
    for (int i = 1; i <= 60 && last.ok(); ++i) last = w->MoveNow({100 + i * 4, 200});
    return last;
  });
  ASSERT_EQ(frames.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(frames.get().ok());
  // The window reports the last frame at once; another connection sees it as soon as
  // the display has read the request.
  EXPECT_EQ(w->PhysicalBounds().x, 340);
  EXPECT_EQ(w->PhysicalBounds().y, 200);
  EXPECT_TRUE(Pump([&] { return WhereX(h) == Point{340, 200}; }, 5000));

  auto calls = std::async(std::launch::async, [&] {
    w->SetTitle("不等界面线程");
    // An empty list of shapes means no clicks at all, unlike nullopt, which gives the whole window
    // back.
    w->SetInputRegion(std::vector<InputShape>{});
    w->SetPhysicalBounds({50, 60, 200, 150});
    w->Hide();
  });
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  calls.get();
  // Queued in order; a question the same thread asks afterwards waits behind them and
  // sees them (once this thread turns the loop again).
  auto visible = std::async(std::launch::async, [&] { return w->IsVisible(); });
  // The zero wait only polls the future; it is Pump turning the loop that lets the queued calls,
  // and then the question, run.
  ASSERT_TRUE(
      Pump([&] { return visible.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
           5000));
  EXPECT_FALSE(visible.get());
  SyncX();
  EXPECT_TRUE(InputRects(h).empty());

  // A hidden window moves at once as far as anyone can tell.
  ASSERT_TRUE(w->MoveNow({500, 400}).ok());
  w->Show();
  SyncX();
  // The place given while hidden must survive the map, and must win over the 50,60 from the
  // earlier queued bounds.
  ASSERT_TRUE(Pump([&] { return WhereX(h) == Point{500, 400}; }, 5000));

  w->Close();
  EXPECT_FALSE(w->MoveNow({0, 0}).ok()) << "a closed window does not move";
}

}  // namespace
}  // namespace cvl::host::gtk::testing
