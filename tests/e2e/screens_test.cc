// The floating ball on a desk of two monitors (1024×768 each, the left one primary),
// under a window manager: it yields only to a full-screen window that is in front and
// on its own monitor. A full-screen video on the other monitor, or one behind the
// window the user works in, leaves it where it is.
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cvl::e2e {
namespace {

constexpr int kMonitorWidth = 1024, kMonitorHeight = 768;

class BallOnTwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    ASSERT_TRUE(shell_.Start());
    ASSERT_TRUE(WaitUntil(
        [&] {
          ball_ = FindClient(d_, DefaultRootWindow(d_), shell_.process().pid(), "ball");
          return ball_ != 0 && Where(d_, ball_).viewable;
        },
        45s))
        << "the ball never showed:\n"
        << shell_.Log();
  }
  void TearDown() override {
    shell_.process().Stop();
    if (d_ != nullptr) {
      for (Window w : mine_) XDestroyWindow(d_, w);
      XCloseDisplay(d_);
    }
  }

  // A window of another program filling the monitor whose left edge is `x`, as a
  // video player in full screen does, put in front.
  Window FullScreenOn(int x, unsigned long colour) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    Window w = XCreateWindow(d_, DefaultRootWindow(d_), x + 100, 100, 400, 300, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel, &a);
    // Where the test put it: the window manager fills the monitor the window is on.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x + 100;
    hints.y = 100;
    hints.width = 400;
    hints.height = 300;
    XSetWMNormalHints(d_, w, &hints);
    Atom fullscreen = XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), 1);
    XMapWindow(d_, w);
    XSync(d_, False);
    mine_.push_back(w);
    Activate(d_, w);
    return w;
  }
  bool Fills(Window w, int x) {
    Placed p = Where(d_, w);
    return p.viewable && p.x == x && p.y == 0 && p.width == kMonitorWidth &&
           p.height == kMonitorHeight;
  }
  bool BallShown() { return Where(d_, ball_).viewable; }

  Display* d_ = nullptr;
  Shell shell_;
  Window ball_ = 0;
  std::vector<Window> mine_;
};

TEST_F(BallOnTwoMonitors, YieldsOnlyToTheFullScreenWindowInFrontOnItsOwnMonitor) {
  Placed ball = Where(d_, ball_);
  ASSERT_LT(ball.x + ball.width, kMonitorWidth + 1) << "the ball is not on the primary monitor: "
                                                    << Describe(ball);

  // A full-screen window in front on the other monitor: the ball stays.
  Window right = FullScreenOn(kMonitorWidth, 0x202020);
  ASSERT_TRUE(WaitUntil([&] { return Fills(right, kMonitorWidth) && ActiveWindow(d_) == right; },
                        10s))
      << "the window manager did not fill the right monitor: " << Describe(Where(d_, right));
  EXPECT_FALSE(WaitUntil([&] { return !BallShown(); }, 3s))
      << "the ball left for a full-screen window on the other monitor";

  // One on the ball's own monitor, in front: the ball steps aside.
  Window left = FullScreenOn(0, 0x303030);
  ASSERT_TRUE(WaitUntil([&] { return Fills(left, 0) && ActiveWindow(d_) == left; }, 10s))
      << "the window manager did not fill the left monitor: " << Describe(Where(d_, left));
  EXPECT_TRUE(WaitUntil([&] { return !BallShown(); }, 10s))
      << "the ball stayed over a full-screen window on its monitor";

  // The user goes back to the other monitor: the full-screen window on the ball's
  // monitor is no longer in front, and the ball comes back over it.
  Activate(d_, right);
  ASSERT_TRUE(WaitUntil([&] { return ActiveWindow(d_) == right; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return BallShown(); }, 10s))
      << "the ball stayed away for a full-screen window behind the one in front";
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("screens", true));
  return RUN_ALL_TESTS();
}
