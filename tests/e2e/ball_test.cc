// The floating ball in the real shell under a window manager (openbox), with and
// without a compositing manager: it appears docked at its place, kept above and out of
// the task bar; only its circle takes clicks (read back from the X server's input
// shape); it tucks into the edge when the pointer stays away and comes back when the
// pointer nears; a full-screen window on its monitor hides it until it ends.
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace cvl::e2e {
namespace {

constexpr auto kPageTimeout = 45s;
// The virtual display is 1280×800 and openbox keeps no panel: the work area is the
// whole screen. The ball docks right at two thirds of its vertical range:
// x = 1280 − 8 − 56, y = 8 + round(2/3 × (800 − 8 − 56 − 8)); the window (80×120, the
// ball 12 px from its right edge and centred in its height) sits around it.
constexpr int kScreenWidth = 1280;
constexpr int kWindowX = 1216 + 56 + 12 - 80;
constexpr int kWindowY = 493 + 28 - 60;
constexpr int kTuckedX = kWindowX + 28 + 8;
// The circle's centre in root coordinates, and a place far from it.
constexpr int kCentreX = kWindowX + 40, kCentreY = kWindowY + 60;
// The colour of the test's own window below the ball, so that it can be told apart.
constexpr unsigned long kBelow = 0x3366aa;

std::vector<std::string> WmState(Display* d, Window w) {
  std::vector<std::string> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &n, &after, &data) != Success ||
      data == nullptr) {
    return out;
  }
  auto* atoms = reinterpret_cast<Atom*>(data);
  for (unsigned long i = 0; i < n; ++i) {
    char* name = XGetAtomName(d, atoms[i]);
    if (name != nullptr) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  XFree(data);
  return out;
}

// Whether the window's input shape holds the local point.
bool TakesInputAt(Display* d, Window w, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects[i];
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) inside = true;
  }
  if (rects != nullptr) XFree(rects);
  return inside;
}

// The four corner pixels of the window as the screen shows them.
bool NoBlackCorners(Display* d, Window w) {
  Placed p = Where(d, w);
  if (!p.viewable || p.width < 4 || p.height < 4) return false;
  XImage* img = XGetImage(d, DefaultRootWindow(d), p.x, p.y, static_cast<unsigned>(p.width),
                          static_cast<unsigned>(p.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  bool ok = true;
  const int right = p.width - 2, bottom = p.height - 2;
  for (auto [x, y] : {std::pair{1, 1}, {right, 1}, {1, bottom}, {right, bottom}}) {
    unsigned long px = XGetPixel(img, x, y);
    int r = static_cast<int>((px >> 16) & 0xff), g = static_cast<int>((px >> 8) & 0xff),
        b = static_cast<int>(px & 0xff);
    ok &= std::max({r, g, b}) >= 24;
  }
  XDestroyImage(img);
  return ok;
}

class BallOnDesktop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    if (GetParam()) {
      ASSERT_TRUE(compositor_.Start({CVL_E2E_XCOMPMGR}, {}, shell_.root() + "/xcompmgr.out"));
      Atom cm = XInternAtom(d_, "_NET_WM_CM_S0", False);
      ASSERT_TRUE(WaitUntil([&] { return XGetSelectionOwner(d_, cm) != None; }, 10s))
          << "xcompmgr did not take the screen";
    }
    // The test's own window under the ball: the desktop below it.
    XSetWindowAttributes a{};
    a.background_pixel = kBelow;
    below_ = XCreateWindow(d_, DefaultRootWindow(d_), kWindowX - 100, kWindowY - 100, 300, 320, 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    if (scale_ == 1) {
      Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
      Atom desktop = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
      XChangeProperty(d_, below_, type, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&desktop), 1);
    }
    // Where the test put it: the window manager places a window without a position
    // hint itself.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = kWindowX - 100;
    hints.y = kWindowY - 100;
    hints.width = 300;
    hints.height = 320;
    XSetWMNormalHints(d_, below_, &hints);
    XMapWindow(d_, below_);
    XSync(d_, False);
    Pointer(kCentreX - 30, kCentreY);  // near the ball: it stays out while we look
    if (scale_ != 1) {
      // A screen at twice the density: GTK's window scale and the fonts' resolution
      // that goes with it.
      shell_.AddEnv("GDK_SCALE=" + std::to_string(scale_));
      ASSERT_EQ(std::system(("echo 'Xft.dpi: " + std::to_string(96 * scale_) +
                             "' | xrdb -merge -nocpp")
                                .c_str()),
                0);
    }
    ASSERT_TRUE(shell_.Start());
    ASSERT_TRUE(WaitUntil(
        [&] {
          ball_ = FindClient(d_, DefaultRootWindow(d_), shell_.process().pid(), "ball");
          return ball_ != 0 && Where(d_, ball_).viewable;
        },
        kPageTimeout))
        << "the ball never showed:\n"
        << shell_.Log() << ReadFile(shell_.root() + "/shell.out");
  }
  void TearDown() override {
    shell_.process().Stop();
    compositor_.Stop();
    if (scale_ != 1) (void)std::system("xrdb -remove");
    if (d_ != nullptr) {
      if (below_ != 0) XDestroyWindow(d_, below_);
      XCloseDisplay(d_);
    }
  }

  void Pointer(int x, int y) { MovePointer(d_, x, y); }
  // Clicks at the root point and tells whether the test's own window below got the press.
  bool ClickReachesBelow(int x, int y) {
    XSelectInput(d_, below_, ButtonPressMask);
    XSync(d_, False);
    Pointer(x, y);
    bool clicked = std::system("xdotool click 1") == 0;
    bool got = clicked && WaitUntil(
                              [&] {
                                XEvent e{};
                                return XCheckTypedWindowEvent(d_, below_, ButtonPress, &e) != 0;
                              },
                              3s);
    XSelectInput(d_, below_, NoEventMask);
    return got;
  }
  // Presses the primary button at the root point (x, y), moves to (to_x, to_y) with the
  // window following, and lets go there. False when the window never followed.
  bool Drag(int x, int y, int to_x, int to_y) {
    Pointer(x, y);
    Placed start = Where(d_, ball_);
    if (std::system("xdotool mousedown 1") != 0) return false;
    // The page asks for the drag once it has seen the press: nudge until it follows.
    bool follows = WaitUntil(
        [&] {
          Pointer(x - 10, y);
          Pointer(x - 12, y);
          return Where(d_, ball_).x == start.x - 12;
        },
        10s);
    Pointer((x + to_x) / 2, (y + to_y) / 2);
    Pointer(to_x, to_y);
    bool there = follows && WaitUntil(
                                [&] {
                                  Placed p = Where(d_, ball_);
                                  return p.x == to_x - (x - start.x) && p.y == to_y - (y - start.y);
                                },
                                5s);
    bool up = std::system("xdotool mouseup 1") == 0;
    return follows && there && up;
  }
  std::string Settings() { return ReadFile(shell_.DataFolder() + "/settings.json"); }
  // Docked right at two thirds. A window manager may keep a window it maps whole on
  // the screen: the 4 px of the window's transparent margin past the edge then start
  // inside; the shell's later moves are honoured.
  bool Docked() {
    Placed p = Where(d_, ball_);
    return (p.x == kWindowX || p.x == kScreenWidth - 80) && p.y == kWindowY && p.width == 80 &&
           p.height == 120;
  }

  int scale_ = 1;  // GDK's window scale for the shell
  Display* d_ = nullptr;
  Shell shell_;
  Process compositor_;
  Window below_ = 0;
  Window ball_ = 0;
};

TEST_P(BallOnDesktop, DockedAboveTakingClicksOnlyOnItsCircleAndTuckingIntoTheEdge) {
  // Its place, once the page has reported and the shell has placed it.
  ASSERT_TRUE(WaitUntil([&] { return Docked(); }, 10s))
      << "at " << Where(d_, ball_).x << "," << Where(d_, ball_).y;
  std::vector<std::string> state = WmState(d_, ball_);
  auto has = [&](const char* s) { return std::find(state.begin(), state.end(), s) != state.end(); };
  EXPECT_TRUE(has("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));

  // Only the circle takes clicks: the page's hit circle became the input shape.
  ASSERT_TRUE(WaitUntil([&] { return !TakesInputAt(d_, ball_, 2, 2); }, 20s))
      << "the corner still takes clicks";
  EXPECT_TRUE(TakesInputAt(d_, ball_, 40, 60));
  EXPECT_TRUE(TakesInputAt(d_, ball_, 40, 33)) << "the top of the circle";
  EXPECT_FALSE(TakesInputAt(d_, ball_, 40, 92)) << "below the circle";
  // A real click on a transparent corner lands on the window below, whatever frame the
  // window manager put around the ball.
  EXPECT_TRUE(ClickReachesBelow(kWindowX + 3, kWindowY + 3)) << "the corner caught the click";

  // The window's transparent corners show the desktop below, never black: without a
  // compositing manager the window is cut to its shapes.
  ASSERT_TRUE(WaitUntil([&] { return NoBlackCorners(d_, ball_); }, 10s))
      << "black corners " << (GetParam() ? "with" : "without") << " a compositing manager";

  // The pointer goes far away: it tucks after 3 s; the pointer comes near: back.
  Pointer(100, 100);
  EXPECT_FALSE(WaitUntil([&] { return Where(d_, ball_).x == kTuckedX; }, 2500ms))
      << "tucked before 3 s";
  EXPECT_TRUE(WaitUntil([&] { return Where(d_, ball_).x == kTuckedX; }, 10s))
      << "at " << Where(d_, ball_).x;
  Pointer(kCentreX - 60, kCentreY);
  EXPECT_TRUE(WaitUntil([&] { return Where(d_, ball_).x == kWindowX; }, 5s))
      << "at " << Where(d_, ball_).x;
}

TEST_P(BallOnDesktop, DroppedWhereThePointerLetGoAndDockedNearASide) {
  ASSERT_TRUE(WaitUntil([&] { return Docked(); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return TakesInputAt(d_, ball_, 40, 60); }, 20s));
  Window active_before = ActiveWindow(d_);

  // Grabbed by its centre and let go in the open: the centre stays under the pointer.
  // The window (80×120) is centred on the ball.
  ASSERT_TRUE(Drag(Where(d_, ball_).x + 40, kCentreY, 500, 300));
  EXPECT_TRUE(WaitUntil(
      [&] {
        Placed p = Where(d_, ball_);
        return std::abs(p.x - 460) <= 1 && std::abs(p.y - 240) <= 1;
      },
      5s))
      << "dropped at " << Where(d_, ball_).x << "," << Where(d_, ball_).y;
  std::regex free(R"re("ball_position":\s*\{[^}]*"side":\s*"")re");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(Settings(), free); }, 5s)) << Settings();

  // Let go near the left side: docked there, and remembered so.
  Placed p = Where(d_, ball_);
  ASSERT_TRUE(Drag(p.x + 40, p.y + 60, 40, 300));
  std::regex left(R"re("ball_position":\s*\{[^}]*"side":\s*"left")re");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(Settings(), left); }, 5s)) << Settings();
  EXPECT_TRUE(WaitUntil(
      [&] {
        Placed q = Where(d_, ball_);
        return (q.x == 8 - 12 || q.x == 0) && std::abs(q.y - 240) <= 1;
      },
      5s))
      << "docked at " << Where(d_, ball_).x << "," << Where(d_, ball_).y;

  // The presses never took the keyboard focus to the ball.
  EXPECT_NE(ActiveWindow(d_), ball_);
  EXPECT_EQ(ActiveWindow(d_), active_before);
  XWMHints* hints = XGetWMHints(d_, ball_);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == False);
  XFree(hints);
}

TEST_P(BallOnDesktop, StepsAsideForAFullScreenWindow) {
  ASSERT_TRUE(WaitUntil([&] { return Docked(); }, 10s));

  // A full-screen window of another program on the ball's monitor hides the ball; its
  // end shows it again.
  XSetWindowAttributes a{};
  a.background_pixel = 0x202020;
  Window full = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 400, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel, &a);
  Atom state = XInternAtom(d_, "_NET_WM_STATE", False);
  Atom fullscreen = XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d_, full, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fullscreen), 1);
  XMapWindow(d_, full);
  XSync(d_, False);
  ASSERT_TRUE(WaitUntil([&] { return Where(d_, full).viewable; }, 5s));
  // In front, as the user's program would be (a pager's request: granted at once).
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = full;
  e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  XSync(d_, False);
  EXPECT_TRUE(WaitUntil([&] { return !Where(d_, ball_).viewable; }, 10s))
      << "the ball stayed over a full-screen window";
  XDestroyWindow(d_, full);
  XSync(d_, False);
  EXPECT_TRUE(WaitUntil([&] { return Where(d_, ball_).viewable; }, 10s))
      << "the ball did not come back";
}

// At a scale of 2 every length of the page is two device pixels: the window, its
// input shape, its dock and its tuck land where they do at scale 1 on a screen half
// the size, doubled.
class BallAtScaleTwo : public BallOnDesktop {
 protected:
  BallAtScaleTwo() { scale_ = 2; }
  // The layout of the scale-1 tests on the 640×400 screen GTK sees, in device pixels.
  static constexpr int kX = 2 * (640 - 76), kY = 2 * (8 + 219 + 28 - 60);
  static constexpr int kW = 160, kH = 240;
  bool DockedRight() {
    Placed p = Where(d_, ball_);
    return (std::abs(p.x - kX) <= 2 || p.x == kScreenWidth - kW) && std::abs(p.y - kY) <= 2 &&
           p.width == kW && p.height == kH;
  }
  // The window as the screen shows it, kept for a person to look at.
  void Keep(const std::string& name) {
    Placed p = Where(d_, ball_);
    // The part on the screen: a ball docked at the left has its margin past the edge.
    const int left = std::max(0, p.x);
    p.width -= left - p.x;
    p.x = left;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), p.x, p.y, static_cast<unsigned>(p.width),
                            static_cast<unsigned>(p.height), AllPlanes, ZPixmap);
    if (img == nullptr) return;
    const std::string ppm = std::string(CVL_E2E_ARTIFACTS) + "/" + name + ".ppm";
    if (FILE* f = std::fopen(ppm.c_str(), "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          unsigned long px = XGetPixel(img, x, y);
          std::fputc(static_cast<int>((px >> 16) & 0xff), f);
          std::fputc(static_cast<int>((px >> 8) & 0xff), f);
          std::fputc(static_cast<int>(px & 0xff), f);
        }
      }
      std::fclose(f);
      (void)std::system(("convert " + ppm + " " + ppm.substr(0, ppm.size() - 4) + ".png && rm " +
                         ppm)
                            .c_str());
    }
    XDestroyImage(img);
  }
};

TEST_P(BallAtScaleTwo, DockedClickedThroughTuckedAndDraggedToTheEdgeInDevicePixels) {
  ASSERT_TRUE(WaitUntil([&] { return DockedRight(); }, 10s))
      << "at " << Describe(Where(d_, ball_)) << ":\n"
      << shell_.Log();
  // The circle, 56 CSS px round, 12 from the window's right side and centred in its
  // height, is 112 device pixels round at (80, 120) of the window.
  ASSERT_TRUE(WaitUntil([&] { return !TakesInputAt(d_, ball_, 4, 4); }, 20s))
      << "the corner still takes clicks";
  EXPECT_TRUE(TakesInputAt(d_, ball_, 80, 120));
  EXPECT_TRUE(TakesInputAt(d_, ball_, 80, 68)) << "the top of the circle";
  EXPECT_TRUE(TakesInputAt(d_, ball_, 134, 120)) << "the right of the circle";
  EXPECT_FALSE(TakesInputAt(d_, ball_, 80, 180)) << "below the circle";
  EXPECT_FALSE(TakesInputAt(d_, ball_, 150, 120)) << "right of the circle";
  Placed p = Where(d_, ball_);
  // The main window, twice as large here, reaches under the ball: the test's window goes
  // in front of it, the ball still above both.
  Activate(d_, below_);
  ASSERT_TRUE(WaitUntil([&] { return ActiveWindow(d_) == below_; }, 10s));
  EXPECT_TRUE(ClickReachesBelow(p.x + 6, p.y + 6)) << "the corner caught the click";
  EXPECT_TRUE(WaitUntil([&] { return NoBlackCorners(d_, ball_); }, 10s));
  Keep("ball-scale2-docked");

  // Tucked half into the edge (28 + 8 CSS px) when the pointer stays away; back when
  // it nears.
  Pointer(100, 100);
  EXPECT_TRUE(WaitUntil([&] { return std::abs(Where(d_, ball_).x - (kX + 72)) <= 2; }, 10s))
      << "at " << Describe(Where(d_, ball_));
  Pointer(kX + 80 - 100, kY + 120);
  EXPECT_TRUE(WaitUntil([&] { return DockedRight(); }, 5s)) << "at " << Describe(Where(d_, ball_));

  // Dragged by its centre to the left edge: it follows the pointer pixel for pixel,
  // and docks there 8 CSS px from the edge, the window's 12 px margin past it.
  p = Where(d_, ball_);
  ASSERT_TRUE(Drag(p.x + 80, p.y + 120, 60, 500)) << "at " << Describe(Where(d_, ball_));
  std::regex left(R"re("ball_position":\s*\{[^}]*"side":\s*"left")re");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(Settings(), left); }, 5s)) << Settings();
  EXPECT_TRUE(WaitUntil(
      [&] {
        Placed q = Where(d_, ball_);
        return (q.x == 2 * (8 - 12) || q.x == 0) && std::abs(q.y - (500 - 120)) <= 2;
      },
      5s))
      << "docked at " << Describe(Where(d_, ball_));
  EXPECT_TRUE(WaitUntil([&] { return TakesInputAt(d_, ball_, 80, 120); }, 5s));
  Keep("ball-scale2-left");
}

INSTANTIATE_TEST_SUITE_P(Plain, BallAtScaleTwo, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "WithoutCompositor"; });

INSTANTIATE_TEST_SUITE_P(Compositing, BallOnDesktop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithCompositor" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("ball", true));
  return RUN_ALL_TESTS();
}
