// The foreground and full-screen watchers on a real X server. Xvfb runs no window
// manager, so the test plays one: it announces itself on the root window and writes
// `_NET_ACTIVE_WINDOW` there, as a window manager does when the user switches windows.
#include <atomic>
#include <thread>

#include "gtk/host_fixture.h"
#include "system/foreground.h"
#include "system/fullscreen.h"

// After the test framework: Xlib's macros (None, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#undef Status
#undef Bool

namespace cvl::host::gtk::testing {
namespace {

// A stand-in window manager on a connection of the test's own. It removes every trace
// of itself when it goes, so later tests see the bare server again.
class FakeWindowManager {
 public:
  FakeWindowManager() : d_(XOpenDisplay(nullptr)) {
    root_ = DefaultRootWindow(d_);
    check_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
    SetWindow(check_, "_NET_SUPPORTING_WM_CHECK", check_);
    SetWindow(root_, "_NET_SUPPORTING_WM_CHECK", check_);
    XSync(d_, False);
  }
  ~FakeWindowManager() {
    XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_ACTIVE_WINDOW", False));
    XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_CLIENT_LIST", False));
    XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False));
    for (::Window w : made_) XDestroyWindow(d_, w);
    XDestroyWindow(d_, check_);
    XSync(d_, False);
    XCloseDisplay(d_);
  }
  Display* d() { return d_; }

  // Another program's window, mapped; full-screen when asked.
  NativeHandle Foreign(int w, int h, bool fullscreen = false) {
    ::Window win = XCreateSimpleWindow(d_, root_, 0, 0, w, h, 0, 0, 0);
    long pid = 1;  // not ours
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (fullscreen) SetFullscreen(win, true);
    XMapWindow(d_, win);
    made_.push_back(win);
    // Listed as a window manager lists the windows it manages.
    XChangeProperty(d_, root_, XInternAtom(d_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(made_.data()),
                    static_cast<int>(made_.size()));
    XSync(d_, False);
    return win;
  }
  void SetFullscreen(NativeHandle w, bool on) {
    Atom fs = XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fs), on ? 1 : 0);
    XSync(d_, False);
  }
  // The user switched to `w` (0: to no window at all).
  void Activate(NativeHandle w) {
    SetWindow(root_, "_NET_ACTIVE_WINDOW", static_cast<::Window>(w));
    XSync(d_, False);
  }

 private:
  void SetWindow(::Window on, const char* name, ::Window value) {
    XChangeProperty(d_, on, XInternAtom(d_, name, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  Display* d_;
  ::Window root_ = 0, check_ = 0;
  std::vector<::Window> made_;
};

class Watchers : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeApp();
  }
  // Hands every event the X server has sent so far to its handlers, so each change is
  // seen on its own rather than as part of a burst.
  void Deliver() {
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
};

TEST_F(Watchers, ForegroundFollowsTheActiveWindowOnTheUiThread) {
  FakeWindowManager wm;
  NativeHandle a = wm.Foreign(200, 100), b = wm.Foreign(300, 100);
  wm.Activate(a);  // in front before anyone watched: not news
  PumpFor(100);

  // The watch lasts as long as the application, which outlives this test's body.
  struct Seen {
    std::vector<NativeHandle> windows;
    bool off_thread = false;
  };
  auto record = std::make_shared<Seen>();
  auto& seen = record->windows;
  ASSERT_TRUE(system::WatchForeground(app_->desktop(), [record, ui = std::this_thread::get_id()](
                                                           NativeHandle w) {
                record->off_thread |= std::this_thread::get_id() != ui;
                record->windows.push_back(w);
              }).ok());

  wm.Activate(b);
  ASSERT_TRUE(Pump([&] { return seen.size() == 1; }, 5000));
  EXPECT_EQ(seen[0], b);
  EXPECT_EQ(app_->desktop().ForegroundWindow(), b);

  // The window manager rewrites the same value; then the user goes to the desktop
  // (no active window) and comes back to b, then switches to a.
  for (NativeHandle w : {b, NativeHandle{0}, b, a}) {
    wm.Activate(w);
    Deliver();
  }
  ASSERT_TRUE(Pump([&] { return seen.size() >= 3 && seen.back() == a; }, 5000));
  EXPECT_EQ(seen, (std::vector<NativeHandle>{b, b, a}));
  EXPECT_FALSE(record->off_thread);
  EXPECT_EQ(app_->desktop().ForegroundWindow(), a);
}

// The pointer watch rests on this report: motion anywhere on the display, also where
// none of the application's windows is, reaches the listener on the UI thread.
TEST_F(Watchers, PointerMotionAnywhereIsReportedOnTheUiThread) {
  struct Seen {
    std::atomic<int> moves{0};
    std::atomic<bool> off_thread{false};
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(app_->desktop()
                  .WatchPointerMotion([seen, ui = std::this_thread::get_id()] {
                    if (std::this_thread::get_id() != ui) seen->off_thread = true;
                    ++seen->moves;
                  })
                  .ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 2; ++i) {
    const int before = seen->moves.load();
    XTestFakeMotionEvent(d, -1, 300 + 40 * i, 200 + 40 * i, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(Pump([&] { return seen->moves.load() > before; }, 5000)) << "move " << i;
  }
  XCloseDisplay(d);
  EXPECT_FALSE(seen->off_thread.load());
}

TEST_F(Watchers, FullScreenActiveWindowIsBusyAndFillsItsScreen) {
  auto& desk = app_->desktop();
  // No window manager: nothing to tell.
  auto bare = desk.Presentation();
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_EQ(*bare, Desktop::PresentationState{});

  FakeWindowManager wm;
  NativeHandle editor = wm.Foreign(600, 400);
  NativeHandle video = wm.Foreign(1280, 800, /*fullscreen=*/true);
  std::vector<system::FullscreenReport> reports;
  system::FullscreenWatcher watcher(
      *app_, clock_, logger_, [&](const system::FullscreenReport& r) { reports.push_back(r); });

  wm.Activate(video);
  auto p = desk.Presentation();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(p->busy);
  EXPECT_FALSE(p->exclusive);
  auto r = watcher.sample();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_busy);
  EXPECT_FALSE(r->is_exclusive);
  EXPECT_TRUE(r->is_screen_filled);
  EXPECT_EQ(r->filled_screen, app_->PrimaryScreen()->physical_bounds);

  // The editor in front: the platform is no longer busy, though the video still fills
  // the screen behind it (that is the screen test's business, not the presentation's).
  wm.Activate(editor);
  p = desk.Presentation();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Desktop::PresentationState{});

  // The sampling task hands the change over once.
  wm.Activate(video);
  watcher.Start();
  clock_.Advance(system::kFullscreenPoll);
  clock_.Advance(system::kFullscreenPoll);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].is_busy);
  EXPECT_TRUE(reports[0].is_screen_filled);
}

// Where a window manager keeps its list of clients, the desktop tells of every change
// that may fill or free a screen, so the full-screen watcher need not poll.
TEST_F(Watchers, ChangesThatMayFillAScreenAreTold) {
  auto& desk = app_->desktop();
  FakeWindowManager wm;
  NativeHandle editor = wm.Foreign(600, 400);
  wm.Activate(editor);
  auto told = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(desk.WatchFullscreenChanges([told] { ++*told; }).ok());
  auto toldOf = [&](const std::function<void()>& change) {
    Deliver();
    const int before = told->load();
    change();
    return Pump([&] { return told->load() > before; }, 5000);
  };
  NativeHandle video = 0;
  EXPECT_TRUE(toldOf([&] { video = wm.Foreign(640, 480); })) << "a new client";
  EXPECT_TRUE(toldOf([&] { wm.SetFullscreen(video, true); })) << "full screen behind the editor";
  EXPECT_TRUE(toldOf([&] {
    XResizeWindow(wm.d(), video, 1280, 800);
    XSync(wm.d(), False);
  })) << "resized";
  EXPECT_TRUE(toldOf([&] { wm.SetFullscreen(video, false); })) << "back from full screen";
  EXPECT_TRUE(toldOf([&] { wm.Activate(video); })) << "activated";
  EXPECT_TRUE(toldOf([&] {
    XUnmapWindow(wm.d(), video);
    XSync(wm.d(), False);
  })) << "unmapped";

  // Another property of a client is no news.
  Deliver();
  const int before = told->load();
  XStoreName(wm.d(), video, "另一个标题");
  XSync(wm.d(), False);
  PumpFor(300);
  EXPECT_EQ(told->load(), before);

  // The watcher looks once, shortly after a change, and waits for nothing in between.
  ManualClock clock;
  std::vector<system::FullscreenReport> reports;
  system::FullscreenWatcher watcher(
      *app_, clock, logger_, [&](const system::FullscreenReport& r) { reports.push_back(r); });
  watcher.Start();
  clock.Advance(system::kFullscreenPoll);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(clock.PendingCount(), 0u);
  wm.Activate(editor);
  XMapWindow(wm.d(), video);
  wm.SetFullscreen(video, true);
  ASSERT_TRUE(Pump([&] { return clock.PendingCount() == 1; }, 5000));
  clock.Advance(system::kFullscreenSettle);
  EXPECT_TRUE(reports.empty()) << "the full-screen video is behind the editor";
  wm.Activate(video);
  ASSERT_TRUE(Pump([&] { return clock.PendingCount() == 1; }, 5000));
  clock.Advance(system::kFullscreenSettle);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].is_screen_filled);
  EXPECT_TRUE(reports[0].is_busy);  // a full-screen program in front
}

}  // namespace
}  // namespace cvl::host::gtk::testing
