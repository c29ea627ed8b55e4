// Quick entry and extra windows in the real shell under a window manager (openbox): the
// global shortcut brings the quick-entry window to the front over the program the user
// is in, the same shortcut hides it and that program is active again, a drag of the
// window is where it opens next, and the home page's "new window" opens "extra-1" at
// 80 % of the work area.
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "pixels.h"
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

namespace cvl::e2e {
namespace {

constexpr auto kPageTimeout = 45s;
// The virtual display is 1280×800 and openbox keeps no panel: the work area is the
// whole screen.
constexpr int kScreenWidth = 1280, kScreenHeight = 800;

bool Xdotool(const std::string& command) {
  return std::system(("xdotool " + command).c_str()) == 0;
}

class QuickOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    // The program the user is in: a window of the test's own, in front.
    XSetWindowAttributes a{};
    a.background_pixel = 0x3366aa;
    other_ = XCreateWindow(d_, DefaultRootWindow(d_), 40, 40, 400, 300, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel, &a);
    XStoreName(d_, other_, "other");
    // Its process, as every program's window says: the shell hands the foreground back
    // only to windows of a process that still runs.
    long self = ::getpid();
    XChangeProperty(d_, other_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&self), 1);
    XMapWindow(d_, other_);
    XSync(d_, False);
    if (scale_ != 1) {
      // A screen at twice the density: GTK's window scale and the fonts' resolution
      // that goes with it.
      shell_.AddEnv("GDK_SCALE=" + std::to_string(scale_));
      ASSERT_EQ(std::system(("echo 'Xft.dpi: " + std::to_string(96 * scale_) +
                             "' | xrdb -merge -nocpp")
                                .c_str()),
                0);
    }
    shell_.PlanMainPath("/?e2e=drive");
    ASSERT_TRUE(shell_.Start());
    pid_t pid = shell_.process().pid();
    // The quick-entry window is preloaded once the ball reports ready.
    ASSERT_TRUE(WaitUntil(
        [&] {
          quick_ = FindClient(d_, DefaultRootWindow(d_), pid, "quick");
          return quick_ != 0;
        },
        kPageTimeout))
        << "no quick-entry window:\n"
        << shell_.Log() << ReadFile(shell_.root() + "/shell.out");
  }
  void TearDown() override {
    shell_.process().Stop();
    if (scale_ != 1) (void)std::system("xrdb -remove");
    if (d_ != nullptr) {
      XDestroyWindow(d_, other_);
      XCloseDisplay(d_);
    }
  }

  Window Active() { return ActiveWindow(d_); }
  void Activate(Window w) { e2e::Activate(d_, w); }
  void Pointer(int x, int y) { WarpPointer(d_, x, y); }
  bool InFront(Window w) { return Where(d_, w).viewable && Active() == w; }
  std::string Settings() { return ReadFile(shell_.DataFolder() + "/settings.json"); }
  // The user's program in front with the pointer over it, then the shortcut: the quick
  // entry comes in front of it.
  ::testing::AssertionResult SummonOverTheUsersProgram() {
    Activate(other_);
    if (!WaitUntil([&] { return Active() == other_; }, 10s)) {
      return ::testing::AssertionFailure() << "the test's window is not in front";
    }
    Pointer(700, 500);
    if (!Xdotool("key ctrl+alt+j")) return ::testing::AssertionFailure() << "xdotool failed";
    if (!WaitUntil([&] { return InFront(quick_); }, 10s)) {
      return ::testing::AssertionFailure() << "quick entry " << Describe(Where(d_, quick_))
                                           << ", active 0x" << std::hex << Active();
    }
    return ::testing::AssertionSuccess();
  }
  // The shortcut again: hidden, and the user's program is in front again.
  ::testing::AssertionResult DismissedToTheUsersProgram() {
    if (!Xdotool("key ctrl+alt+j")) return ::testing::AssertionFailure() << "xdotool failed";
    if (!WaitUntil([&] { return !Where(d_, quick_).viewable && Active() == other_; }, 10s)) {
      return ::testing::AssertionFailure() << "quick entry " << Describe(Where(d_, quick_))
                                           << ", active 0x" << std::hex << Active();
    }
    return ::testing::AssertionSuccess();
  }

  int scale_ = 1;  // GDK's window scale for the shell
  Display* d_ = nullptr;
  Shell shell_;
  Window other_ = 0;
  Window quick_ = 0;
};

// At a scale of 2 every length of the page is two device pixels: the window opens on the
// pointer's screen as at scale 1, at twice the size, in device pixels.
class QuickAtScaleTwo : public QuickOnDesktop {
 protected:
  QuickAtScaleTwo() { scale_ = 2; }
};

TEST_F(QuickAtScaleTwo, OpensAtThePointersScreenInDevicePixelsAndHandsTheForegroundBack) {
  ASSERT_TRUE(SummonOverTheUsersProgram());
  // The page's 420×320, centred across the screen. A quarter down, where it opens at
  // scale 1, its 640 device pixels would run past the bottom: it is kept whole on the
  // screen instead, as any popup is.
  Placed at = Where(d_, quick_);
  EXPECT_EQ(at.width, 2 * 420) << Describe(at);
  EXPECT_EQ(at.height, 2 * 320) << Describe(at);
  EXPECT_EQ(at.x, (kScreenWidth - at.width) / 2) << Describe(at);
  EXPECT_GT(at.y, 0) << Describe(at);
  EXPECT_LE(at.y + at.height, kScreenHeight) << Describe(at);
  EXPECT_TRUE(DismissedToTheUsersProgram());
}

TEST_F(QuickOnDesktop, ShortcutTogglesOverTheUsersProgramAndADragIsRemembered) {
  // The shortcut: in front of the user's program, at the pointer's screen.
  ASSERT_TRUE(SummonOverTheUsersProgram());
  Placed at = Where(d_, quick_);
  EXPECT_EQ(at.x, (kScreenWidth - at.width) / 2) << Describe(at);
  EXPECT_EQ(at.y, kScreenHeight / 4) << Describe(at);

  // Again: hidden, and the user's program is in front again.
  EXPECT_TRUE(DismissedToTheUsersProgram());

  // Dragged by its title bar to another place: remembered, and it opens there next.
  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  ASSERT_TRUE(WaitUntil([&] { return InFront(quick_); }, 10s));
  at = Where(d_, quick_);
  const int grab_x = at.x + 150, grab_y = at.y + 32;
  // The page asks for the move once it has seen the press: nudge until it follows. A
  // press the page did not take as the start of a move (seldom, on a busy machine) is
  // let go and made again.
  bool follows = false;
  for (int attempt = 0; attempt < 3 && !follows; ++attempt) {
    Pointer(grab_x, grab_y);
    ASSERT_TRUE(Xdotool("mousedown 1"));
    follows = WaitUntil(
        [&] {
          Pointer(grab_x - 20, grab_y + 10);
          Pointer(grab_x - 30, grab_y + 20);
          return Where(d_, quick_).x != at.x;
        },
        5s);
    if (!follows) ASSERT_TRUE(Xdotool("mouseup 1"));
  }
  ASSERT_TRUE(follows) << "the window did not follow: " << Describe(Where(d_, quick_));
  Pointer(grab_x - 200, grab_y + 150);
  Pointer(grab_x - 300, grab_y + 250);
  bool moved = WaitUntil([&] { return Where(d_, quick_).x == at.x - 300; }, 5s);
  ASSERT_TRUE(Xdotool("mouseup 1"));
  ASSERT_TRUE(moved) << "the window did not follow: " << Describe(Where(d_, quick_));
  Placed dropped = Where(d_, quick_);
  std::regex remembered(R"re("quick_position":\s*\{)re");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(Settings(), remembered); }, 10s))
      << Settings();

  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  ASSERT_TRUE(WaitUntil([&] { return !Where(d_, quick_).viewable; }, 10s));
  Pointer(100, 100);
  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  ASSERT_TRUE(WaitUntil([&] { return InFront(quick_); }, 10s));
  EXPECT_EQ(Where(d_, quick_), dropped) << Describe(Where(d_, quick_));
}

// The home page's "new window" opens the site in "extra-1", 80 % of the work area,
// centred.
TEST_F(QuickOnDesktop, NewWindowFromTheMainPageOpensExtraOne) {
  httplib::Client site("127.0.0.1", CVL_E2E_DEMO_PORT);
  site.set_connection_timeout(5s);
  site.set_read_timeout(45s);
  // The page takes steps once it is loaded and greeted by the shell.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto res = site.Post("/e2e/drive", R"({"do":"ready"})", "application/json");
        return res && res->status == 200 &&
               res->body.find(R"("shell":"ready")") != std::string::npos;
      },
      kPageTimeout))
      << shell_.Log();
  // The page clicks its button; the answer says how the page saw it, the window is
  // what counts.
  auto res = site.Post("/e2e/drive", R"({"do":"action","name":"window.open"})", "application/json");
  std::string answer = res ? res->body : "no answer";
  Window extra = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        extra = FindClient(d_, DefaultRootWindow(d_), shell_.process().pid(), "extra-1");
        return extra != 0 && Where(d_, extra).viewable;
      },
      2 * kPageTimeout))  // a web process of its own to start, on a busy machine
      << answer << "\n"
      << shell_.Log();
  Placed p = Where(d_, extra);
  EXPECT_EQ(p.width, kScreenWidth * 8 / 10) << Describe(p);
  EXPECT_EQ(p.height, kScreenHeight * 8 / 10) << Describe(p);
  EXPECT_EQ(p.x, kScreenWidth / 10) << Describe(p);
  EXPECT_EQ(p.y, kScreenHeight / 10) << Describe(p);
}

// The screen's pixels in the window's place (what a person sees, whatever draws it),
// 0xRRGGBB each.
std::optional<Image> Grab(Display* d, const Placed& p) {
  XImage* x = XGetImage(d, DefaultRootWindow(d), p.x, p.y, static_cast<unsigned>(p.width),
                        static_cast<unsigned>(p.height), AllPlanes, ZPixmap);
  if (x == nullptr) return std::nullopt;
  Image img;
  img.width = p.width;
  img.height = p.height;
  img.rgb.reserve(static_cast<size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int xx = 0; xx < p.width; ++xx) {
      unsigned long px = XGetPixel(x, xx, y);
      img.rgb.push_back(static_cast<std::uint8_t>((px >> 16) & 0xff));
      img.rgb.push_back(static_cast<std::uint8_t>((px >> 8) & 0xff));
      img.rgb.push_back(static_cast<std::uint8_t>(px & 0xff));
    }
  }
  XDestroyImage(x);
  return img;
}

bool IsBlack(Rgb c) {
  return std::max({c.r, c.g, c.b}) < 24;
}

// The card's transparent surroundings: without a compositing manager the window shows
// only the card and the program below is seen around it; with one, that program under the
// card's shadow. Never black. Screenshots stay in the build folder.
TEST_F(QuickOnDesktop, ShowsOnlyItsCardInBothThemesWithAndWithoutACompositor) {
  // The user's program (0x3366aa) spreads under where the quick entry opens, so what
  // lies under the card's surroundings is known, whatever else is on the screen.
  const Rgb below = Hex(0x3366aa), light = Hex(0xfffcf8), night = Hex(0x231e1a);
  XMoveResizeWindow(d_, other_, 200, 100, 880, 600);
  XSync(d_, False);
  ASSERT_TRUE(WaitUntil([&] { return Where(d_, other_).width == 880; }, 10s))
      << Describe(Where(d_, other_));

  httplib::Client site("127.0.0.1", CVL_E2E_DEMO_PORT);
  site.set_connection_timeout(5s);
  site.set_read_timeout(45s);
  auto drive = [&](const std::string& step) {
    auto res = site.Post("/e2e/drive", step, "application/json");
    return res && res->status == 200 ? res->body : std::string();
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return drive(R"({"do":"ready"})").find(R"("shell":"ready")") != std::string::npos; },
      kPageTimeout))
      << shell_.Log();

  Process compositor;
  for (bool compositing : {false, true}) {
    if (compositing) {
      ASSERT_TRUE(compositor.Start({CVL_E2E_XCOMPMGR}, {}, shell_.root() + "/xcompmgr.out"));
      Atom cm = XInternAtom(d_, "_NET_WM_CM_S0", False);
      ASSERT_TRUE(WaitUntil([&] { return XGetSelectionOwner(d_, cm) != None; }, 10s))
          << "xcompmgr did not take the screen";
    }
    for (const char* theme : {"cozy", "night"}) {
      const std::string name =
          std::string("quick-") + theme + (compositing ? "-composited" : "-plain");
      ASSERT_NE(drive(std::string(R"({"do":"theme","value":")") + theme + "\"}")
                    .find(std::string(R"("theme":")") + theme),
                std::string::npos)
          << name;
      Activate(other_);
      ASSERT_TRUE(WaitUntil([&] { return Active() == other_; }, 10s));
      Pointer(700, 500);
      ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
      ASSERT_TRUE(WaitUntil([&] { return InFront(quick_); }, 10s)) << name;
      // The page's card: 14 px in from every side of the window it sized to fit it.
      const int card_x = 14, card_y = 14;
      const Rgb surface = *theme == 'n' ? night : light;
      Placed p;
      std::optional<Image> shot;
      // Drawn in the theme once the page has followed the home page's switch, and the
      // window fitted to the card: its foot just above the window's margin.
      bool drawn = WaitUntil(
          [&] {
            p = Where(d_, quick_);
            shot = Grab(d_, p);
            const int w = p.width - 2 * card_x;
            return shot &&
                   shot->Count(surface, 6, card_x + 20, card_y + 4, w - 40, 4) >
                       static_cast<size_t>(w - 40) * 2 &&
                   shot->Count(surface, 6, card_x + 20, p.height - card_y - 6, w - 40, 4) >
                       static_cast<size_t>(w - 40) * 2;
          },
          10s);
      ASSERT_TRUE(shot) << name;
      EXPECT_EQ(WritePng(*shot, std::string(CVL_E2E_ARTIFACTS) + "/" + name + ".png"), "");
      ASSERT_TRUE(drawn) << name << ": the card is not drawn in its theme";
      // The window's corners and the margin along each side are never black.
      for (auto [x, y] : {std::pair{1, 1}, {p.width - 2, 1}, {1, p.height - 2},
                          {p.width - 2, p.height - 2}, {card_x + 1, card_y + 1},
                          {p.width / 2, 4}, {p.width / 2, p.height - 4}, {4, p.height / 2}}) {
        EXPECT_FALSE(IsBlack(shot->At(x, y)))
            << name << ": black at " << x << "," << y << " " << Describe(shot->At(x, y));
      }
      EXPECT_EQ(shot->Count(Rgb{0, 0, 0}, 20, 0, 0, p.width, 10), 0u) << name;
      EXPECT_EQ(shot->Count(surface, 6, 2, 2, 10, 10), 0u) << name << ": the card's colour outside it";
      if (!compositing) {
        // Cut to the card: the user's program itself right next to it.
        EXPECT_EQ(shot->Count(below, 8, 2, 2, 10, 10), 100u) << name;
        EXPECT_EQ(shot->Count(below, 8, 2, p.height - 12, 10, 10), 100u) << name;
      }
      ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
      ASSERT_TRUE(WaitUntil([&] { return !Where(d_, quick_).viewable; }, 10s)) << name;
    }
  }
  compositor.Stop();
}

// Not a test: the figure behind bench/quick-latency. From the key press (sent as the
// keyboard would) to the quick-entry window mapped and active, 20 times after one to
// warm up; prints each figure and the median.
TEST_F(QuickOnDesktop, DISABLED_KeyToWindowLatency) {
  Activate(other_);
  ASSERT_TRUE(WaitUntil([&] { return Active() == other_; }, 10s));
  Pointer(700, 500);
  Window root = DefaultRootWindow(d_);
  XSelectInput(d_, root, PropertyChangeMask);
  XSelectInput(d_, quick_, StructureNotifyMask);
  const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L), alt = XKeysymToKeycode(d_, XK_Alt_L),
                j = XKeysymToKeycode(d_, XK_j);
  auto press = [&] {
    for (KeyCode k : {ctrl, alt, j}) XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XFlush(d_);
  };
  auto release = [&] {
    for (KeyCode k : {j, alt, ctrl}) XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XFlush(d_);
  };
  // Reads events as they come until the quick-entry window is mapped and active (or
  // unmapped and the other window active); false after 10 s.
  auto until = [&](bool shown) {
    auto end = std::chrono::steady_clock::now() + 10s;
    bool mapped = Where(d_, quick_).viewable;
    for (;;) {
      if (mapped == shown && Active() == (shown ? quick_ : other_)) return true;
      while (XPending(d_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      }
      XEvent e{};
      XNextEvent(d_, &e);
      if (e.type == MapNotify && e.xmap.window == quick_) mapped = true;
      if (e.type == UnmapNotify && e.xunmap.window == quick_) mapped = false;
    }
  };
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    press();
    ASSERT_TRUE(until(true)) << "press " << i;
    double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    release();
    if (i > 0) {
      ms.push_back(took);
      std::printf("press %d: %.1f ms\n", i, took);
    }
    press();
    release();
    ASSERT_TRUE(until(false)) << "hide " << i << ": quick " << Describe(Where(d_, quick_))
                              << ", active 0x" << std::hex << Active() << " quick 0x" << quick_
                              << " other 0x" << other_;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("key to window median: %.1f ms (min %.1f, max %.1f)\n", ms[ms.size() / 2], ms.front(),
              ms.back());
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("quick", true));
  return RUN_ALL_TESTS();
}
