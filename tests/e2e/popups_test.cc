// The tip and the menu on a real desktop: openbox on the virtual display, first
// without a compositing manager and then with one (xcompmgr starts between the two
// halves, so the windows also switch while they exist). The controllers run right on
// the GTK host with the built-in pages; the test's own X windows play the user's
// programs, and its keys and clicks go through the X server (XTest), as a person's do.
//
// Time is the controllers' manual clock: a tip's 4 s pass at once. The test thread
// turns the main loop, so it is the host's UI thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "gtk/host_fixture.h"
#include "harness.h"
#include "windows/focus.h"
#include "windows/menu_window.h"
#include "windows/tip_window.h"
#include "windows/update_window.h"

// After the test framework: Xlib's macros (None, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include "x_desktop.h"

#undef Status
#undef Bool

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;
using host::gtk::testing::Pump;
using host::gtk::testing::PumpFor;
using Shot = host::gtk::testing::Screenshot;
using Colour = host::gtk::testing::Rgb;

// The virtual display is 1280×800 and openbox keeps no panel: the work area is the
// whole screen.
constexpr int kScreenW = 1280, kScreenH = 800;
// The desktop below everything, and the two programs of the user.
constexpr unsigned long kDesktop = 0x3366aa;
constexpr unsigned long kFirst = 0x88aa44, kSecond = 0xaa6688;
constexpr Colour kDesktopRgb{0x33, 0x66, 0xaa}, kFirstRgb{0x88, 0xaa, 0x44};
// The panel surface, light and night.
constexpr Colour kLight{0xff, 0xfc, 0xf8}, kNight{0x23, 0x1e, 0x1a};

Desktop* g_desktop = nullptr;

// GTK's window scale in this run: the same program runs again with GDK_SCALE=2, where
// every length of a page is two device pixels and a popup must land where it does at
// scale 1, in device pixels.
int Scale() {
  const char* v = std::getenv("GDK_SCALE");
  return v != nullptr && std::string(v) == "2" ? 2 : 1;
}

// What the test sees of the X server, on a connection of its own.
class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {}
  ~X() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  // A managed window of "another program" (its _NET_WM_PID names another process),
  // or the desktop itself under everything.
  Window Make(int x, int y, int w, int h, unsigned long colour, bool desktop) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWBackPixel, &a);
    long pid = 1;
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (desktop) {
      Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
      XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    }
    // Where the test put it: the window manager places windows without a position hint
    // itself.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(d_, win, &hints);
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }
  // In front, as the user would put it.
  void Activate(Window w) { e2e::Activate(d_, w); }
  Window Active() { return ActiveWindow(d_); }
  Placed Where(Window w) { return e2e::Where(d_, w); }
  void Pointer(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }
  void Click(int x, int y) {
    Pointer(x, y);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }
  void Key(const char* name) {
    KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(name));
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// Kept in the build tree for a person to look at.
std::string Artifact(const std::string& name, bool compositing) {
  return std::string(CVL_E2E_ARTIFACTS) + "/popups-" + name +
         (compositing ? "-composited" : "-plain") + (Scale() == 2 ? "-scale2" : "") + ".png";
}

bool IsBlack(Colour c) {
  return c.r < 16 && c.g < 16 && c.b < 16;
}

// The corners of a popup window and of its panel: without a compositing manager the
// desktop shows around the panel; with one, the desktop under a faint shadow. Never
// black.
void ExpectNoBlackCorners(const Shot& shot, std::int64_t width, std::int64_t height, Rect panel,
                          const std::string& what) {
  ASSERT_FALSE(shot.empty()) << what;
  struct P {
    std::int64_t x, y;
  };
  // The window's own corners, and the pixel just inside each corner of the panel's box.
  const std::vector<P> points = {
      {1, 1},
      {width - 2, 1},
      {1, height - 2},
      {width - 2, height - 2},
      {panel.x, panel.y},
      {panel.x + panel.width - 1, panel.y},
      {panel.x, panel.y + panel.height - 1},
      {panel.x + panel.width - 1, panel.y + panel.height - 1},
  };
  for (const P& p : points) {
    EXPECT_FALSE(IsBlack(shot.At(p.x, p.y)))
        << what << ": black at " << p.x << "," << p.y << " " << shot.At(p.x, p.y);
  }
}

class PopupsOnDesktop : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!DesktopError().empty()) return;
    host::gtk::testing::UsePrivateFolders();
    s_ = new Suite;
    s_->Start();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
    PumpFor(50);
  }

  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(s_->error, "");
    if (!GetParam() && s_->app->desktop().IsCompositing()) {
      // Back to a desktop without one: the windows switch again.
      g_desktop->compositor.Stop();
      ASSERT_TRUE(Pump([] { return !s_->app->desktop().IsCompositing(); }, 20000));
      PumpFor(300);
    }
    if (GetParam() && !s_->app->desktop().IsCompositing()) {
      ASSERT_TRUE(g_desktop->compositor.Start({CVL_E2E_XCOMPMGR}, {},
                                              (g_desktop->work() / "xcompmgr.out").string()));
      ASSERT_TRUE(Pump([] { return s_->app->desktop().IsCompositing(); }, 20000))
          << "xcompmgr did not take the screen";
      PumpFor(300);
    }
    ASSERT_EQ(s_->app->desktop().IsCompositing(), GetParam());
    x_.Activate(s_->first);
    ASSERT_TRUE(Pump([&] { return x_.Active() == s_->first; }, 10000));
  }

  struct Suite {
    void Start();
    ~Suite() {
      dialog.reset();
      menu.reset();
      tip.reset();
      focus.reset();
      app.reset();
    }
    std::string error;
    host::gtk::testing::LoopExecutor tasks;
    ManualClock clock;
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    Logger log{sink, &clock};
    std::unique_ptr<host::Application> app;
    std::unique_ptr<windows::FocusTracker> focus;
    std::shared_ptr<windows::TipWindow> tip;
    std::shared_ptr<windows::MenuWindow> menu;
    std::shared_ptr<windows::UpdateDialog> dialog;
    std::vector<bool> shown;  // what the menu reported, in order
    X x;
    Window desktop = 0, first = 0, second = 0;
  };

  // The window as the X server has it, and its pixels on screen.
  Shot ShotOf(Window w) {
    Placed p = x_.Where(w);
    PumpFor(200);  // the last frame drawn
    return Shot::Take({p.x, p.y, p.width, p.height});
  }

  static Suite* s_;
  X x_;
};
PopupsOnDesktop::Suite* PopupsOnDesktop::s_ = nullptr;

void PopupsOnDesktop::Suite::Start() {
  desktop = x.Make(0, 0, kScreenW, kScreenH, kDesktop, true);
  first = x.Make(100, 100, 500, 400, kFirst, false);
  second = x.Make(700, 150, 400, 300, kSecond, false);
  auto fallback = assets::FallbackAssets::New("http://127.0.0.1:9");
  if (!fallback.ok()) {
    error = "no assets";
    return;
  }
  host::AppOptions o;
  o.name = "corvella-popups-test";
  o.logger = &log;
  o.assets = fallback->Middleware(nullptr);
  o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                        std::optional<host::OriginInfo> origin) {
    if (w->name() == "tip" && tip) tip->Receive(m, origin);
    if (w->name() == "menu" && menu) menu->Receive(m, origin);
    if (w->name() == "update" && dialog) dialog->Receive(m, origin);
  };
  auto made = host::gtk::NewApplication(std::move(o), tasks, clock);
  if (!made.ok()) {
    error = "no application";
    return;
  }
  app = std::move(*made);
  focus = std::make_unique<windows::FocusTracker>(*app, clock, log);
  windows::PopupDeps deps{app.get(), focus.get(), &clock, &tasks, &log};
  auto t = windows::NewTipWindow(deps);
  auto m = windows::NewMenuWindow(
      deps, [this](const windows::MenuOwner&, bool isShown) { shown.push_back(isShown); });
  if (!t.ok() || !m.ok()) {
    error = "no popup windows";
    return;
  }
  tip = *t;
  menu = *m;
  // Nothing new: the dialog shows "已是最新版本" with one button.
  windows::UpdateDialogActions actions{[]() -> Result<bridge::UpdateState> {
                                         bridge::UpdateState idle;
                                         idle.phase = "idle";
                                         return idle;
                                       },
                                       [] {}};
  auto d = windows::UpdateDialog::New(deps, tip.get(), std::move(actions), "1.2.6");
  if (!d.ok()) {
    error = "no update dialog";
    return;
  }
  dialog = *d;
}

std::vector<windows::MenuItem> Items(bool* chosen) {
  using windows::MenuItem;
  std::vector<MenuItem> items;
  MenuItem shown;
  shown.label = "显示悬浮球";
  shown.is_checked = true;
  shown.run = [] {};
  items.push_back(shown);
  MenuItem more;
  more.label = "更多";
  MenuItem about;
  about.label = "关于青柚盒";
  about.run = [chosen] { *chosen = true; };
  MenuItem help;
  help.label = "帮助";
  help.run = [] {};
  more.children = {about, help};
  items.push_back(more);
  MenuItem line;
  line.is_separator = true;
  items.push_back(line);
  MenuItem open;
  open.label = "打开主窗口";
  open.shortcut = "Ctrl+Alt+Q";
  open.run = [] {};
  items.push_back(open);
  MenuItem off;
  off.label = "检查更新";
  off.is_disabled = true;
  items.push_back(off);
  MenuItem quit;
  quit.label = "退出";
  quit.run = [] {};
  items.push_back(quit);
  return items;
}

TEST_P(PopupsOnDesktop, TipShowsBottomRightWithoutTakingTheForegroundAndGoesAfterItsTime) {
  const bool compositing = GetParam();
  const int k = Scale();
  auto& s = *s_;
  const Window tip = s.tip->window()->Handle();
  for (const char* theme : {"", "night"}) {
    x_.Pointer(300, 300);
    s.tip->SetTheme(theme);
    s.tip->ShowTip("青柚盒还在托盘里");
    ASSERT_TRUE(Pump([&] { return x_.Where(tip).viewable; }, 30000)) << "the tip never showed";
    Placed p = x_.Where(tip);
    EXPECT_EQ(p.x + p.width, kScreenW);
    EXPECT_EQ(p.y + p.height, kScreenH);
    EXPECT_GE(p.width, (220 + 40) * k);
    EXPECT_EQ(x_.Active(), s.first) << "the tip took the foreground";

    Shot shot = ShotOf(tip);
    const std::string name = std::string("tip-") + (*theme ? theme : "light");
    EXPECT_TRUE(shot.SavePng(Artifact(name, compositing)));
    Rect card{20 * k, 20 * k, p.width - 40 * k, p.height - 40 * k};
    ExpectNoBlackCorners(shot, p.width, p.height, card, name);
    const Colour surface = *theme ? kNight : kLight;
    EXPECT_GT(shot.Count({card.x + 8 * k, card.y + 4 * k, card.width - 16 * k, 4}, surface, 6), 0)
        << name << ": no panel colour at the card's top";
    if (!compositing) {
      // Cut to the card: the desktop right next to it.
      EXPECT_EQ(shot.Count({2, 2, 10, 10}, kDesktopRgb, 8), 100) << name;
    }

    // Kept while the pointer rests on it, checked each second; gone once it leaves.
    x_.Pointer(p.x + p.width / 2, p.y + p.height / 2);
    s.clock.Advance(std::chrono::seconds(5));
    PumpFor(300);
    EXPECT_TRUE(x_.Where(tip).viewable) << "gone under the pointer";
    x_.Pointer(300, 300);
    s.clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Pump([&] { return !x_.Where(tip).viewable; }, 10000))
        << "stayed after the pointer left";
    EXPECT_EQ(x_.Active(), s.first);
  }

  // Without the pointer: 4 s, not a moment less.
  s.tip->ShowTip("悬浮球已隐藏，可从托盘叫回");
  ASSERT_TRUE(Pump([&] { return x_.Where(tip).viewable; }, 30000));
  s.clock.Advance(std::chrono::milliseconds(3900));
  PumpFor(200);
  EXPECT_TRUE(x_.Where(tip).viewable) << "gone before 4 s";
  s.clock.Advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(Pump([&] { return !x_.Where(tip).viewable; }, 10000)) << "still there after 4 s";
  EXPECT_EQ(x_.Active(), s.first);
}

TEST_P(PopupsOnDesktop, MenuOpensAtThePointerTakesKeysAndClosesOnEscapeOrAClickElsewhere) {
  const bool compositing = GetParam();
  const int k = Scale();
  auto& s = *s_;
  const Window menu = s.menu->window()->Handle();
  auto open = [&](const char* theme, int x, int y, bool* chosen) {
    s.shown.clear();
    x_.Pointer(x, y);
    s.menu->Open("tray", Items(chosen), theme, {x, y});
    return Pump([&] { return x_.Where(menu).viewable && !s.shown.empty(); }, 30000);
  };
  auto closed = [&] { return Pump([&] { return !x_.Where(menu).viewable; }, 10000); };
  // The hand-back waits a moment on the clock; the end is reported after it.
  auto reported = [&] {
    s.clock.Advance(std::chrono::milliseconds(200));
    return Pump([&] { return s.shown.size() == 2 && !s.shown[1]; }, 10000);
  };

  for (const char* theme : {"", "night"}) {
    // At the pointer: the main panel's corner there, the window 20 px around it.
    bool chosen = false;
    ASSERT_TRUE(open(theme, 300, 200, &chosen)) << "the menu never showed";
    Placed p = x_.Where(menu);
    EXPECT_EQ(p.x, 300 - 20 * k) << "at a scale of " << k;
    EXPECT_EQ(p.y, 200 - 20 * k) << "at a scale of " << k;
    EXPECT_EQ(s.app->desktop().ForegroundWindow(), menu) << "the menu does not hold the keys";

    // Down, Down marks the parent; Right opens the submenu at its first item.
    x_.Key("Down");
    x_.Key("Down");
    x_.Key("Right");
    PumpFor(500);
    Shot shot = ShotOf(menu);
    const std::string name = std::string("menu-") + (*theme ? theme : "light");
    EXPECT_TRUE(shot.SavePng(Artifact(name, compositing)));
    ExpectNoBlackCorners(shot, p.width, p.height, {20 * k, 20 * k, 176 * k, 100 * k}, name);
    // The submenu shows: its surface to the right of the main panel, at the parent's row.
    const Colour surface = *theme ? kNight : kLight;
    EXPECT_GT(shot.Count({p.width - 40 * k, 60 * k, 20 * k, 30 * k}, surface, 6), 20)
        << name << ": no submenu";
    if (!compositing) {
      // Cut to the panels: the user's program right next to them.
      EXPECT_EQ(shot.Count({2, 2, 10, 10}, kFirstRgb, 8), 100) << name;
    }

    if (*theme == '\0') {
      // Enter chooses "关于青柚盒": it runs, and the foreground stays with the user's program.
      x_.Key("Return");
      EXPECT_TRUE(closed()) << "the menu stayed after a choice";
      EXPECT_TRUE(reported());
      EXPECT_TRUE(Pump([&] { return chosen; }, 10000)) << "the chosen item did not run";
    } else {
      // Escape closes the submenu, a second Escape the menu; the focus goes back.
      x_.Key("Escape");
      PumpFor(200);
      EXPECT_TRUE(x_.Where(menu).viewable);
      x_.Key("Escape");
      EXPECT_TRUE(closed()) << "Escape did not close the menu";
      EXPECT_TRUE(reported());
      EXPECT_FALSE(chosen);
    }
    EXPECT_NE(s.app->desktop().ForegroundWindow(), menu);
    EXPECT_TRUE(Pump([&] { return x_.Active() == s.first; }, 5000));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_.d(), &focus, &revert);
    EXPECT_EQ(focus, s.first) << "the keyboard did not go back";
  }

  // Opened in the bottom-right corner: it flips and stays inside the work area.
  bool chosen = false;
  ASSERT_TRUE(open("", kScreenW - 10, kScreenH - 10, &chosen));
  Placed p = x_.Where(menu);
  const Rect b = s.menu->window()->PhysicalBounds();
  // The whole window inside the work area, its transparent margin too.
  EXPECT_LE(p.x + p.width, kScreenW)
      << p.x << "," << p.y << " " << p.width << "x" << p.height << " host: " << b.x << "," << b.y
      << " " << b.width << "x" << b.height;
  EXPECT_LE(p.y + p.height, kScreenH)
      << p.x << "," << p.y << " " << p.width << "x" << p.height << " host: " << b.x << "," << b.y
      << " " << b.width << "x" << b.height;
  EXPECT_LT(p.x + 20 * k, kScreenW - 10 - 100 * k) << "did not flip left";

  // A click on another program closes it, and that program has the focus.
  const Placed other = x_.Where(s.second);
  x_.Click(other.x + other.width / 2, other.y + other.height / 2);
  EXPECT_TRUE(closed()) << "a click elsewhere left the menu open";
  EXPECT_TRUE(reported());
  EXPECT_TRUE(Pump([&] { return x_.Active() == s.second; }, 10000))
      << "the clicked program is not in front";
  PumpFor(300);
  EXPECT_EQ(x_.Active(), s.second) << "the foreground was taken back from the clicked program";
  EXPECT_FALSE(chosen);
}

TEST_P(PopupsOnDesktop, UpdateDialogShowsOnlyItsCardInBothThemes) {
  const bool compositing = GetParam();
  auto& s = *s_;
  const Window dialog = s.dialog->window()->Handle();
  for (const char* theme : {"", "night"}) {
    x_.Pointer(300, 300);
    s.dialog->SetTheme(theme);
    s.dialog->Open();
    ASSERT_TRUE(Pump([&] { return x_.Where(dialog).viewable; }, 30000))
        << "the dialog never showed";
    Placed p = x_.Where(dialog);
    EXPECT_EQ(p.width, 440 + 40);
    EXPECT_EQ(p.height, 520 + 40);
    EXPECT_GE(p.x, 0);
    EXPECT_GE(p.y, 0);
    Shot shot = ShotOf(dialog);
    const std::string name = std::string("dialog-") + (*theme ? theme : "light");
    EXPECT_TRUE(shot.SavePng(Artifact(name, compositing)));
    const Rect card{20, 20, 440, 520};
    ExpectNoBlackCorners(shot, p.width, p.height, card, name);
    // The round corner itself: 3 px in along the diagonal lies outside the 16 px curve.
    EXPECT_FALSE(IsBlack(shot.At(card.x + 2, card.y + 2))) << name;
    const Colour surface = *theme ? kNight : kLight;
    EXPECT_GT(shot.Count({card.x + 40, card.y + card.height - 12, card.width - 80, 4}, surface, 10),
              0)
        << name << ": no panel colour at the card's foot";
    // The margin shows what lies under the dialog (another program here), never black
    // and never the panel.
    EXPECT_EQ(shot.Count({2, 2, 10, 10}, Colour{0, 0, 0}, 15), 0) << name;
    EXPECT_EQ(shot.Count({2, 2, 10, 10}, surface, 6), 0) << name;
    x_.Key("Escape");
    EXPECT_TRUE(Pump([&] { return !x_.Where(dialog).viewable; }, 10000))
        << "Escape did not close the dialog";
    EXPECT_TRUE(Pump([&] { return x_.Active() == s.first; }, 5000));
  }
}

// Not a test: bench/menu-open runs it for its figures. From the Open call to the menu
// mapped and holding the keys, with the page long loaded; each run and the median.
TEST_P(PopupsOnDesktop, DISABLED_MenuOpenTimes) {
  auto& s = *s_;
  const Window menu = s.menu->window()->Handle();
  // The loop is turned as often as it has work, and looked at every half millisecond.
  auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(500);
    }
    return true;
  };
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    bool chosen = false;
    x_.Pointer(300 + i * 10, 200);
    const auto start = std::chrono::steady_clock::now();
    s.menu->Open("tray", Items(&chosen), "", {300 + i * 10, 200});
    ASSERT_TRUE(until(
        [&] { return s.app->desktop().ForegroundWindow() == menu && x_.Where(menu).viewable; }));
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The first one warms the caches up.
    if (i > 0) {
      ms.push_back(took);
      std::printf("menu open %.1f ms\n", took);
    }
    s.menu->closeCurrent();
    s.clock.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(until([&] { return !x_.Where(menu).viewable; }));
    PumpFor(100);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("menu open median %.1f ms (%s)\n", (ms[9] + ms[10]) / 2,
              GetParam() ? "with a compositing manager" : "without a compositing manager");
}

INSTANTIATE_TEST_SUITE_P(Compositing, PopupsOnDesktop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithCompositor" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cvl::e2e::g_desktop = new cvl::e2e::Desktop("popups", false);
  ::testing::AddGlobalTestEnvironment(cvl::e2e::g_desktop);
  return RUN_ALL_TESTS();
}
