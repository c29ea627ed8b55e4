// The shell on a real desktop panel, driven as a person drives it: Xfce's panel with
// its status tray (a StatusNotifierItem host that reads the item's menu over dbusmenu
// and draws it itself) and dunst, a real notification server, both started here on the
// test's private session bus under openbox. A right click on the icon's pixels brings
// the tray's menu, whose 显示悬浮球 hides the ball; a notification shown by the server
// and clicked opens its page; the main window closed into the tray comes back
// minimised when the panel dies; the panel killed and started again five times gets
// the icon back each time; 退出 in the panel's menu ends the shell. Screenshots are
// kept in the build folder (panel-*.png).
//
// The measurement that bench/tray-panel runs is the disabled case: a right click on
// the icon to the menu on screen, ten times, for the panel's menu and for the menu the
// shell draws itself.
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "harness.h"
#include "pixels.h"
#include "x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPageTimeout = 60s;
constexpr int kPanelHeight = 32;
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kNoticePath[] = "/?e2e=drive&from=notice";

std::string Artifact(const std::string& name) {
  return std::string(CVL_E2E_ARTIFACTS) + "/panel-" + name + ".png";
}

// The panel's settings: one panel along the top edge holding only the status tray.
constexpr char kPanelChannel[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// A left click does the notification's default action and closes it; nothing times out.
constexpr char kDunstConfig[] = R"([global]
    monitor = 0
    follow = none
    width = 300
    height = 100
    origin = top-right
    offset = 10x50
    font = Noto Sans CJK SC 10
    mouse_left_click = do_action, close_current
    mouse_middle_click = close_current
    mouse_right_click = close_all
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
)";

class RealPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr) << "no session bus";
    ASSERT_FALSE(Owned(kWatcher)) << "a tray before the panel: the bus is not the test's own";
    ASSERT_FALSE(Owned("org.freedesktop.Notifications"));

    work_ = shell_.root() + "/desktop";
    const fs::path channel = fs::path(work_) / "config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channel);
    std::ofstream(channel / "xfce4-panel.xml") << kPanelChannel;
    std::ofstream(work_ + "/dunstrc") << kDunstConfig;
    ASSERT_TRUE(xfconfd_.Start({CVL_E2E_XFCONFD}, DesktopEnv(), work_ + "/xfconfd.out"));
    ASSERT_TRUE(WaitUntil([&] { return Owned("org.xfce.Xfconf"); }, 10s))
        << ReadFile(work_ + "/xfconfd.out");
    ASSERT_TRUE(dunst_.Start({CVL_E2E_DUNST, "-config", work_ + "/dunstrc"}, DesktopEnv(),
                             work_ + "/dunst.out"));
    ASSERT_TRUE(WaitUntil([&] { return Owned("org.freedesktop.Notifications"); }, 10s))
        << ReadFile(work_ + "/dunst.out");
    StartPanel();
    ASSERT_EQ(panel_error_, "");
    // The strip as the panel draws it with no item: the icon is what differs later.
    empty_ = Strip();
    ASSERT_TRUE(empty_.has_value());
  }

  void TearDown() override {
    KillPanel();
    dunst_.Stop();
    xfconfd_.Stop();
    if (bus_ != nullptr) g_object_unref(bus_);
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  std::vector<std::string> DesktopEnv() const {
    return {"XDG_CONFIG_HOME=" + work_ + "/config", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
  }

  bool Owned(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }
  // The items the panel's watcher holds; empty when it cannot be asked.
  std::vector<std::string> WatcherItems() {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    std::vector<std::string> items;
    if (r == nullptr) return items;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
      const gchar** list = g_variant_get_strv(v, nullptr);
      for (const gchar** s = list; *s != nullptr; ++s) items.emplace_back(*s);
      g_free(list);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return items;
  }

  void StartPanel() {
    panel_error_.clear();
    if (!panel_.Start({CVL_E2E_XFCE4_PANEL, "--disable-wm-check"}, DesktopEnv(),
                      work_ + "/panel.out")) {
      panel_error_ = "xfce4-panel did not start";
      return;
    }
    watcher_since_.reset();
    if (!WaitUntil([&] { return Owned(kWatcher); }, 30s)) {
      panel_error_ = "the panel's status tray took no watcher name\n" + ReadFile(work_ + "/panel.out");
      return;
    }
    watcher_since_ = Clock::now();
  }
  // Kills the panel and its plugins as a crash would, and waits until the watcher's
  // name is gone.
  void KillPanel() {
    if (!panel_.Running()) return;
    for (pid_t p : ChildrenNamed(panel_.pid(), "wrapper-2.0")) ::kill(p, SIGKILL);
    ::kill(panel_.pid(), SIGKILL);
    panel_.Wait(10s);
    WaitUntil([&] { return !Owned(kWatcher); }, 10s);
  }

  // The panel's strip of the screen.
  std::optional<Image> Strip() {
    auto all = capturer_.Capture(DefaultRootWindow(d_));
    if (!all) return std::nullopt;
    Image strip;
    strip.width = all->width;
    strip.height = kPanelHeight;
    strip.rgb.assign(all->rgb.begin(), all->rgb.begin() + 3L * all->width * kPanelHeight);
    return strip;
  }
  // Where the panel draws something it did not draw before the shell: the icon.
  struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0; }
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
    int width() const { return x1 - x0 + 1; }
  };
  Box IconBox() {
    Box b;
    auto now = Strip();
    if (!now || now->width != empty_->width) return b;
    for (int y = 0; y < kPanelHeight; ++y) {
      for (int x = 0; x < now->width; ++x) {
        if (Near(now->At(x, y), empty_->At(x, y), 24)) continue;
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
      }
    }
    return b;
  }
  bool IconDrawn() {
    Box b = IconBox();
    return !b.empty() && b.width() >= 12;
  }

  void Click(int x, int y, unsigned button) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
    XFlush(d_);
  }
  void Keys(std::initializer_list<const char*> names) { PressKeys(d_, names); }

  std::string WindowType(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), 0, 1, False,
                           XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      if (n == 1) {
        char* s = XGetAtomName(d_, *reinterpret_cast<Atom*>(data));
        if (s != nullptr) {
          name = s;
          XFree(s);
        }
      }
      XFree(data);
    }
    return name;
  }
  // The first viewable top-level window (a child of the root) that `wanted` takes, or 0.
  Window TopLevel(const std::function<bool(Window, const XWindowAttributes&)>& wanted) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      if (wanted(children[i], a)) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  // A menu the panel draws (the shell's own menu window is found by its role).
  Window PanelMenu() {
    return TopLevel([&](Window w, const XWindowAttributes& a) {
      return a.override_redirect && a.height >= 100 &&
             WindowType(w) == "_NET_WM_WINDOW_TYPE_POPUP_MENU";
    });
  }
  // The notification server's window.
  Window DunstWindow() {
    return TopLevel([&](Window w, const XWindowAttributes&) {
      XClassHint hint{};
      if (!XGetClassHint(d_, w, &hint)) return false;
      bool dunst = hint.res_class != nullptr && std::string(hint.res_class) == "Dunst";
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      return dunst;
    });
  }
  // WM_STATE: 1 normal, 3 iconic (minimised), 0 withdrawn.
  long WmState(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Atom state = XInternAtom(d_, "WM_STATE", False);
    long v = 0;
    if (XGetWindowProperty(d_, w, state, 0, 2, False, state, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr) {
      if (n >= 1 && format == 32) v = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    return v;
  }

  // Right-clicks the icon and waits for a menu on screen; 0 when none came.
  Window RightClickForMenu(std::chrono::milliseconds timeout = 10s) {
    Box icon = IconBox();
    if (icon.empty()) return 0;
    Click(icon.cx(), icon.cy(), 3);
    Window menu = 0;
    WaitUntil(
        [&] {
          menu = PanelMenu();
          return menu != 0;
        },
        timeout);
    return menu;
  }
  // Keeps the window's pixels once it is painted and the same in two looks in a row.
  void Shot(Window w, const std::string& name) {
    std::optional<Image> last, image;
    bool settled = WaitUntil(
        [&] {
          last = std::move(image);
          image = capturer_.Capture(w);
          return image && image->DistinctColours() >= 8 && last && last->rgb == image->rgb;
        },
        10s);
    ASSERT_TRUE(image.has_value()) << "no pixels for " << name;
    EXPECT_TRUE(settled) << name << " is not painted or never settles";
    EXPECT_EQ(WritePng(*image, Artifact(name)), "");
  }

  std::string Settings() { return ReadFile(shell_.DataFolder() + "/settings.json"); }
  bool BallVisibleSetting(bool visible) {
    std::regex setting(std::string(R"re("is_ball_visible":\s*)re") + (visible ? "true" : "false"));
    return std::regex_search(Settings(), setting);
  }
  std::string Diagnostics() {
    return shell_.Log() + ReadFile(shell_.root() + "/shell.out") + "\n-- panel:\n" +
           ReadFile(work_ + "/panel.out");
  }

  Display* d_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  Capturer capturer_;
  Shell shell_;
  std::string work_;
  Process xfconfd_, dunst_, panel_;
  std::string panel_error_;
  std::optional<Clock::time_point> watcher_since_;
  std::optional<Image> empty_;
};

TEST_F(RealPanel, RightClickMenuPanelRestartsAndANotification) {
  shell_.PlanMainPath("/?e2e=drive");
  ASSERT_TRUE(shell_.Start());
  const pid_t pid = shell_.process().pid();
  auto hello = WaitForPage(CVL_E2E_VERSION, kPageTimeout);
  ASSERT_TRUE(hello) << "the main page never said hello\n" << Diagnostics();
  Window main = FindClient(d_, DefaultRootWindow(d_), pid, "main");
  ASSERT_NE(main, 0u);
  Window ball = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ball = FindClient(d_, DefaultRootWindow(d_), pid, "ball");
        return ball != 0 && Where(d_, ball).viewable;
      },
      kPageTimeout))
      << "the ball never showed\n"
      << Diagnostics();

  // The icon on the panel, drawn from the item's pixmaps.
  ASSERT_TRUE(WaitUntil([&] { return IconDrawn(); }, 10s)) << "no icon on the panel\n"
                                                           << Diagnostics();
  if (auto strip = Strip()) {
    EXPECT_EQ(WritePng(*strip, Artifact("1-icon")), "");
  }

  // A right click on the icon's pixels: the panel draws the shell's menu. Down, Down
  // marks 显示悬浮球 (after 打开青柚盒 and a line); Enter hides the ball by the setting.
  {
    SCOPED_TRACE("the panel's menu hides the ball");
    Window menu = RightClickForMenu();
    ASSERT_NE(menu, 0u) << "no menu after a right click on the icon\n" << Diagnostics();
    // Eight rows: six items and two lines, none of them the panel's own.
    EXPECT_GE(Where(d_, menu).height, 6 * 20) << Describe(Where(d_, menu));
    Shot(menu, "2-menu");
    Keys({"Down", "Down", "Return"});
    EXPECT_TRUE(WaitUntil([&] { return PanelMenu() == 0; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return !Where(d_, ball).viewable; }, 10s))
        << Describe(Where(d_, ball)) << "\n"
        << Diagnostics();
    EXPECT_TRUE(WaitUntil([&] { return BallVisibleSetting(false); }, 10s)) << Settings();
  }

  // A notification: the real server shows it; a click on it opens its page.
  {
    SCOPED_TRACE("a notification");
    Answer asked = Drive(Step("notify", {{"key", "e2e-panel"},
                                         {"title", "取快递"},
                                         {"body", "18:00 前去驿站"},
                                         {"path", kNoticePath}}));
    ASSERT_EQ(asked.Str("error"), std::nullopt) << asked.text();
    Window bubble = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          bubble = DunstWindow();
          return bubble != 0;
        },
        20s))
        << "the server showed nothing\n"
        << ReadFile(work_ + "/dunst.out") << Diagnostics();
    Shot(bubble, "3-notification");
    Placed at = Where(d_, bubble);
    Click(at.x + at.width / 2, at.y + at.height / 2, 1);
    std::string path;
    EXPECT_TRUE(WaitForPagePath(kNoticePath, kPageTimeout, path))
        << "the main page is at " << path << "\n"
        << Diagnostics();
    EXPECT_TRUE(Where(d_, main).viewable);
  }

  // The main window closed into the tray; the panel dies: it comes back minimised.
  {
    SCOPED_TRACE("the tray goes away");
    XDisplay x;
    ASSERT_TRUE(x.RequestClose(main));
    ASSERT_TRUE(WaitUntil([&] { return !Where(d_, main).viewable; }, 10s));
    EXPECT_NE(WmState(main), 3) << "hidden into the tray, not minimised";
    KillPanel();
    EXPECT_TRUE(WaitUntil([&] { return WmState(main) == 3; }, 10s))
        << "WM_STATE " << WmState(main) << "\n"
        << Diagnostics();
  }

  // The panel started again, five times: the icon is back within 2 s of the watcher.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("panel restart " + std::to_string(round));
    if (round > 1) KillPanel();
    StartPanel();
    ASSERT_EQ(panel_error_, "");
    while (WatcherItems().empty() && Clock::now() - *watcher_since_ < 10s) {
      std::this_thread::sleep_for(10ms);
    }
    const auto back = Clock::now() - *watcher_since_;
    EXPECT_FALSE(WatcherItems().empty()) << Diagnostics();
    EXPECT_LE(back, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
                        << " ms after the watcher";
    EXPECT_TRUE(WaitUntil([&] { return IconDrawn(); }, 10s)) << "no icon drawn";
  }
  if (auto strip = Strip()) {
    EXPECT_EQ(WritePng(*strip, Artifact("4-icon-after-restarts")), "");
  }

  // 退出 from the panel's menu (Up from nothing marks the last item): the shell ends.
  {
    SCOPED_TRACE("quit");
    Window menu = RightClickForMenu();
    ASSERT_NE(menu, 0u) << "no menu after the restarts\n" << Diagnostics();
    Keys({"Up", "Return"});
    EXPECT_EQ(shell_.process().Wait(30s), 0) << shell_.process().Describe() << "\n"
                                             << Diagnostics();
  }
}

// The measurement of bench/tray-panel: a right click on the icon to a menu on screen,
// the panel's own (from the Menu path) and the shell's (ContextMenu), ten each. Times
// are printed, never judged.
TEST_F(RealPanel, DISABLED_RightClickToMenuOnScreen) {
  shell_.PlanMainPath("/?e2e=drive");
  ASSERT_TRUE(shell_.Start());
  const pid_t pid = shell_.process().pid();
  ASSERT_TRUE(WaitForPage(CVL_E2E_VERSION, kPageTimeout)) << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return IconDrawn(); }, 10s)) << Diagnostics();
  Box icon = IconBox();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto timed = [&](const std::function<void()>& open, const std::function<bool()>& shown,
                   const std::function<void()>& close) {
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(500ms);
      const auto t0 = Clock::now();
      open();
      while (!shown() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(1ms);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      close();
    }
    return ms;
  };
  auto panelMenu = timed([&] { Click(icon.cx(), icon.cy(), 3); }, [&] { return PanelMenu() != 0; },
                         [&] {
                           Keys({"Escape"});
                           WaitUntil([&] { return PanelMenu() == 0; }, 5s);
                         });
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  auto shellMenu = timed(
      [&] {
        g_dbus_connection_call(bus_, item.c_str(), "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "ContextMenu",
                               g_variant_new("(ii)", icon.cx(), icon.cy()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      },
      [&] {
        Window m = FindClient(d_, DefaultRootWindow(d_), pid, "menu");
        return m != 0 && Where(d_, m).viewable;
      },
      [&] {
        Keys({"Escape"});
        WaitUntil(
            [&] {
              Window m = FindClient(d_, DefaultRootWindow(d_), pid, "menu");
              return m == 0 || !Where(d_, m).viewable;
            },
            5s);
      });
  std::printf("right click to the panel's menu (dbusmenu): median %.0f ms\n", median(panelMenu));
  std::printf("ContextMenu to the shell's own menu: median %.0f ms\n", median(shellMenu));
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("panel", true));
  return RUN_ALL_TESTS();
}
