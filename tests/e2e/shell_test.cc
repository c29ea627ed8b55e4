// The whole demo shell as a person uses it, on a desktop like theirs: openbox, a panel
// with a tray (the watcher with-tray.sh starts), a notification server on the session
// bus and the demo site serving the next build as an update. One shell goes through
// the day in order: it starts and its main page says hello, the ball shows, the tray's
// menu hides and shows the ball, the shortcut brings up quick entry and a saved line
// shows its bubble, a clicked notification opens its page, the cat walks, the update
// is installed from the tray and the next build comes up, and the tray's 退出 ends the
// shell and every process it started. Screenshots of the main steps are kept in the
// build folder (shell-*.png).
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "gtk/dbus_peer.h"
#include "harness.h"
#include "peer_thread.h"
#include "pixels.h"
#include "release.h"
#include "x_desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;
using host::gtk::testing::FakeNotificationServer;

constexpr auto kPageTimeout = 60s;
// The virtual display is 1280×800 and openbox keeps no panel: the work area is the
// whole screen, its bottom is the cat's ground. The ball's window is 80×120 (240 wide
// while its bubble shows) and in pet mode stands 2 px past the bottom.
constexpr int kGroundBottom = 800 + 2;
constexpr int kBallWidth = 80, kBallHeight = 120;
constexpr char kNoticePath[] = "/?e2e=drive&from=notice";

std::string Artifact(const std::string& name) {
  return std::string(CVL_E2E_ARTIFACTS) + "/shell-" + name + ".png";
}

httplib::Client Site() {
  httplib::Client c("127.0.0.1", CVL_E2E_DEMO_PORT);
  c.set_connection_timeout(5s);
  c.set_read_timeout(20s);
  return c;
}

// The desktop's notification server, answering on a thread of its own.
class NotificationDesk {
 public:
  bool ok() {
    bool ok = false;
    server_.Run([&] { ok = server_.peer().ok(); });
    return ok;
  }
  std::vector<FakeNotificationServer::Call> Calls() {
    std::vector<FakeNotificationServer::Call> calls;
    server_.Run([&] { calls = server_.peer().calls(); });
    return calls;
  }
  // The user clicks the notification: the server says its default action was invoked.
  void Click(std::uint32_t id) {
    server_.Run([&] { server_.peer().Invoke(id, "default"); });
  }

 private:
  PeerThread<FakeNotificationServer> server_{std::vector<std::string>{"actions", "body"}};
};

class WholeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DesktopError(), "");
    // The next build is started by the swap, not by this process: adopted, it can be
    // waited for, and so can any process a shell leaves behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display";
    XSetErrorHandler(IgnoreXError);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr) << "no session bus";
    ASSERT_TRUE(desk_.ok()) << "the notification server did not start";

    work_ = shell_.root() + "/release";
    fs::create_directories(work_);
    ASSERT_EQ(MakeRelease(work_), "");
    const std::string install = shell_.root() + "/install";
    program_ = install + "/" + kProgramName;
    fs::create_directories(install);
    fs::copy_file(work_ + "/old", program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    shell_.SetProgram(program_);
    ASSERT_EQ(site_.Start(shell_.root(), {"--updates", work_ + "/updates"}), "");
  }

  void TearDown() override {
    for (pid_t p : ShellChildren(0)) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    site_.Stop();
    if (bus_ != nullptr) g_object_unref(bus_);
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  Window Client(pid_t pid, const std::string& role) {
    return FindClient(d_, DefaultRootWindow(d_), pid, role);
  }
  // A window of `pid` with this role, once it shows.
  Window Shown(pid_t pid, const std::string& role, std::chrono::milliseconds timeout) {
    Window w = 0;
    WaitUntil(
        [&] {
          w = Client(pid, role);
          return w != 0 && Where(d_, w).viewable;
        },
        timeout);
    return w != 0 && Where(d_, w).viewable ? w : 0;
  }
  bool InFront(Window w) { return Where(d_, w).viewable && ActiveWindow(d_) == w; }

  // Keeps the window's pixels as an artifact once it is painted (more than a few
  // colours) and, when `settled`, the same in two looks in a row: what a person sees
  // there, not a frame on the way.
  void Shot(Window w, const std::string& name, bool settled = true) {
    Capturer capturer;
    std::optional<Image> last, image;
    bool painted = WaitUntil(
        [&] {
          last = std::move(image);
          image = capturer.Capture(w);
          if (!image || image->DistinctColours() < 8) return false;
          return !settled || (last && last->width == image->width &&
                              last->height == image->height && last->rgb == image->rgb);
        },
        10s);
    ASSERT_TRUE(image.has_value()) << "no pixels for " << name;
    EXPECT_TRUE(painted) << name << " is not painted or never settles: " << image->DistinctColours()
                         << " colours";
    EXPECT_EQ(WritePng(*image, Artifact(name)), "");
  }

  void Keys(std::initializer_list<const char*> names) { PressKeys(d_, names); }
  // Typed as the keyboard would: lower-case letters, digits and spaces.
  void Type(const std::string& text) {
    for (char c : text) {
      std::string name = c == ' ' ? "space" : std::string(1, c);
      Keys({name.c_str()});
    }
  }
  void Chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, k), True, CurrentTime);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) {
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, *k), False, CurrentTime);
    }
    XFlush(d_);
  }

  std::string Settings() { return ReadFile(shell_.DataFolder() + "/settings.json"); }
  bool BallVisibleSetting(bool visible) {
    std::regex setting(std::string(R"re("is_ball_visible":\s*)re") + (visible ? "true" : "false"));
    return std::regex_search(Settings(), setting);
  }

  // The panel's host asks the shell's tray item for its menu (a right click on the
  // icon), and the menu comes up at the pointer holding the keyboard (a menu window is
  // never the window manager's active one: the hold brings it the keys). The item is
  // the one the watcher lists and whose name this very process owns, as a panel finds
  // it; then it is asked again now and then: the item answers a call as soon as it is
  // on the bus, the menu only once the shell's start is through. Each step is noted in
  // trail_ for NoTrayMenu.
  Window OpenTrayMenu(pid_t pid) {
    trail_ = TrayTrail{};
    trail_.pid = pid;
    trail_.item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    trail_.waiting_before = shell_.LogRecords("菜单页还没准备好，准备好了再打开").size();
    WarpPointer(d_, 500, 300);
    Window menu = 0;
    WaitUntil(
        [&] {
          trail_.owner = NameOwner(trail_.item);
          trail_.owner_pid = trail_.owner.empty() ? 0 : ProcessOf(trail_.owner);
          trail_.listed = WatcherItems().count(trail_.item) > 0;
          if (trail_.owner_pid != pid || !trail_.listed) return false;
          ++trail_.calls;
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_sync(
              bus_, trail_.item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
              "ContextMenu", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
              nullptr, &err);
          if (r == nullptr) {
            trail_.last_error = err->message;
            g_error_free(err);
            return false;
          }
          g_variant_unref(r);
          ++trail_.answered;
          // A call made again supersedes the showing still on its way, so give it time:
          // the menu's page loads only after the main page's hello, and its first
          // drawing is slow under the sanitizers.
          return WaitUntil(
              [&] {
                menu = Client(pid, "menu");
                if (menu == 0) return false;
                trail_.menu = menu;
                if (!Where(d_, menu).viewable) return false;
                trail_.shown = true;
                trail_.held = trail_.held || KeyboardHeld();
                return trail_.held;
              },
              15s);
        },
        60s);
    return menu != 0 && Where(d_, menu).viewable ? menu : 0;
  }

  // The unique name that owns `name` on the session bus, empty when none does.
  std::string NameOwner(const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return "";
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(r);
    return out;
  }
  pid_t ProcessOf(const std::string& connection) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", connection.c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
  }
  // A string list the tray watcher answers: `method` of `iface`, or a property of it.
  std::vector<std::string> FromWatcher(const char* iface, const char* method, GVariant* args,
                                       const char* type) {
    std::vector<std::string> out;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", iface, method, args,
        G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return {"(the watcher did not answer " + std::string(method) + ")"};
    GVariant* list = g_variant_get_child_value(r, 0);
    if (g_variant_is_of_type(list, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(list);
      g_variant_unref(list);
      list = inner;
    }
    if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      const gchar** items = g_variant_get_strv(list, &n);
      for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
      g_free(items);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  }
  std::set<std::string> WatcherItems() {
    auto items = FromWatcher(
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        "(v)");
    return {items.begin(), items.end()};
  }

  // Whether another client holds the keyboard (a shown menu does, so that every key
  // reaches it): this client's own grab is refused then. One that succeeds is let go at
  // once.
  bool KeyboardHeld() {
    int r =
        XGrabKeyboard(d_, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) {
      XUngrabKeyboard(d_, CurrentTime);
      XSync(d_, False);
    }
    return r == AlreadyGrabbed;
  }

  // Children of this process that are neither the desktop (openbox) nor the demo site:
  // what a shell left behind (a subreaper adopts them). Those that ended are reaped here.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(entry.path().string() + "/stat");
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string name = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid != ::getpid() || name == "openbox" || name == "corvella-demo-s") continue;
      // An ended one is reaped; one whose threads are still ending is not gone yet.
      if (state == "Z" && ::waitpid(static_cast<pid_t>(std::stol(pid)), nullptr, WNOHANG) > 0) {
        continue;
      }
      out.push_back(name + " " + pid + " " + state);
    }
    return out;
  }

  std::string Diagnostics() { return shell_.Log() + ReadFile(shell_.root() + "/shell.out"); }
  // Where the request for the menu stopped, what the watcher saw, the shell's log, and
  // where each of the shell's threads stood (when a debugger is at hand).
  std::string NoTrayMenu(pid_t pid) {
    const TrayTrail& t = trail_;
    std::string out =
        "no tray menu for the shell " + std::to_string(pid) + ", item " + t.item + ": ";
    if (t.owner.empty()) {
      out += "nothing owns the item's name on the bus";
    } else if (t.owner_pid != pid) {
      out += "the item's name is owned by " + t.owner + ", process " + std::to_string(t.owner_pid) +
             ", not by the shell";
    } else if (!t.listed) {
      out += "the shell (" + t.owner + ") owns the item's name, but the watcher does not list it";
    } else if (t.answered == 0) {
      out += "ContextMenu was called " + std::to_string(t.calls) +
             " times and never answered: " + t.last_error;
    } else if (t.menu == 0) {
      out += "ContextMenu answered " + std::to_string(t.answered) + " of " +
             std::to_string(t.calls) + " calls, but no menu window of the shell came";
    } else if (!t.shown) {
      out += "the menu window " + std::to_string(t.menu) +
             " came but never showed: " + Describe(Where(d_, t.menu));
      // The shell says so for each call while its menu page has not said "ready".
      std::vector<std::string> waiting = shell_.LogRecords("菜单页还没准备好，准备好了再打开");
      if (waiting.size() > t.waiting_before) {
        out += "; the shell's menu page never said it was ready (" +
               std::to_string(waiting.size() - t.waiting_before) + " of the " +
               std::to_string(t.answered) + " answered calls waited for it; its load: " +
               LogValue(waiting.back(), "page").value_or("?") + ")";
      }
    } else if (!t.held) {
      out += "the menu window " + std::to_string(t.menu) +
             " showed but never held the keyboard; now " + Describe(Where(d_, t.menu)) +
             (KeyboardHeld() ? ", the keyboard held" : ", the keyboard not held");
    } else {
      out += "the menu window " + std::to_string(t.menu) +
             " showed holding the keyboard and was gone when looked at again: " +
             Describe(Where(d_, t.menu));
    }
    out += "\nthe process " + ProcessFacts(pid) + "\nthe watcher lists:";
    for (const std::string& item : WatcherItems()) out += " " + item;
    out += "\nthe watcher saw:\n";
    for (const std::string& line :
         FromWatcher("com.corvella.e2e.WatcherRecord", "History", nullptr, "(as)")) {
      out += "  " + line + "\n";
    }
    out += Diagnostics();
    const std::string stacks = work_ + "/stacks.txt";
    const std::string gdb = "gdb -p " + std::to_string(pid) +
                            " -batch -ex 'thread apply all bt 16' >" + stacks + " 2>&1";
    if (std::system("command -v gdb >/dev/null") == 0 && std::system(gdb.c_str()) == 0) {
      out += "\nthe shell's threads:\n" + ReadFile(stacks);
    }
    return out;
  }

  // What /proc says of a process: its name, state, parent and program, so that a
  // message tells which process the test took for the shell.
  std::string ProcessFacts(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = ReadFile(proc + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      return std::to_string(pid) + " is gone";
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    return std::to_string(pid) + " (" + stat.substr(open + 1, close - open - 1) + ", state " +
           state + ", parent " + std::to_string(ppid) + ") runs " +
           fs::read_symlink(proc + "/exe", ec).string();
  }

  // How far the last OpenTrayMenu came.
  struct TrayTrail {
    pid_t pid = 0;
    std::string item;
    std::string owner;  // the unique name owning the item's name, as last seen
    pid_t owner_pid = 0;
    bool listed = false;  // the watcher lists the item
    int calls = 0, answered = 0;
    std::string last_error;
    Window menu = 0;     // the shell's menu window, once there was one
    bool shown = false;  // it was seen on screen
    bool held = false;   // and holding the keyboard
    size_t waiting_before = 0;  // the shell's records of a menu waiting for its page
  };

  Display* d_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  NotificationDesk desk_;
  Shell shell_;
  DemoSite site_;
  std::string work_, program_;
  TrayTrail trail_;
};

TEST_F(WholeShell, ADayWithTheShellFromStartToQuit) {
  shell_.PlanMainPath("/?e2e=drive");
  ASSERT_TRUE(shell_.Start());
  const pid_t first = shell_.process().pid();

  // Started: the main page says hello and the ball shows.
  auto hello = WaitForPage(CVL_E2E_VERSION, kPageTimeout);
  ASSERT_TRUE(hello) << "the main page never said hello\n" << Diagnostics();
  EXPECT_EQ(hello->Str("path"), "/?e2e=drive") << hello->text();
  Window main = Shown(first, "main", 10s);
  ASSERT_NE(main, 0u) << "no main window";
  Shot(main, "1-main");
  Window ball = Shown(first, "ball", kPageTimeout);
  ASSERT_NE(ball, 0u) << "the ball never showed\n" << Diagnostics();
  EXPECT_EQ(Where(d_, ball).width, kBallWidth) << Describe(Where(d_, ball));
  EXPECT_EQ(Where(d_, ball).height, kBallHeight) << Describe(Where(d_, ball));
  Shot(ball, "2-ball");

  // The tray's menu, by keyboard: Down, Down marks 显示悬浮球 (after 打开青柚盒 and a
  // separator); Enter hides the ball and settings.json says so. Again shows it.
  {
    SCOPED_TRACE("the tray's menu hides the ball");
    Window menu = OpenTrayMenu(first);
    ASSERT_NE(menu, 0u) << NoTrayMenu(first);
    Shot(menu, "3-tray-menu");
    Keys({"Down", "Down", "Return"});
    EXPECT_TRUE(WaitUntil([&] { return !Where(d_, menu).viewable; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return !Where(d_, ball).viewable; }, 10s))
        << Describe(Where(d_, ball));
    EXPECT_TRUE(WaitUntil([&] { return BallVisibleSetting(false); }, 10s)) << Settings();
  }
  {
    SCOPED_TRACE("the tray's menu shows the ball again");
    Window menu = OpenTrayMenu(first);
    ASSERT_NE(menu, 0u) << NoTrayMenu(first);
    Keys({"Down", "Down", "Return"});
    ball = Shown(first, "ball", 10s);
    ASSERT_NE(ball, 0u) << "the ball did not come back\n" << Diagnostics();
    EXPECT_TRUE(WaitUntil([&] { return BallVisibleSetting(true); }, 10s)) << Settings();
  }

  // The shortcut brings up quick entry in front; a typed line saved with Enter is a task
  // of the site, and the ball shows its bubble.
  {
    SCOPED_TRACE("quick entry");
    Window quick = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          quick = Client(first, "quick");
          return quick != 0;
        },
        kPageTimeout))
        << "no quick-entry window\n"
        << Diagnostics();
    Chord({XK_Control_L, XK_Alt_L, XK_j});
    ASSERT_TRUE(WaitUntil([&] { return InFront(quick); }, 10s))
        << "quick entry " << Describe(Where(d_, quick));
    const std::string line = "buy oat milk 42";
    Type(line);
    Shot(quick, "4-quick");
    Keys({"Return"});
    EXPECT_TRUE(WaitUntil([&] { return !Where(d_, quick).viewable; }, 10s));
    std::string tasks;
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto res = Site().Get("/api/tasks");
          tasks = res ? res->body : "";
          return tasks.find("\"" + line + "\"") != std::string::npos;
        },
        10s))
        << tasks;
    ASSERT_TRUE(WaitUntil([&] { return Where(d_, ball).width > kBallWidth; }, 10s))
        << "no bubble: the ball is " << Describe(Where(d_, ball));
    Shot(ball, "5-bubble");
  }

  // A notification from the ball page; the user clicks it and its page opens in the
  // main window.
  {
    SCOPED_TRACE("a notification");
    Answer asked = Drive(Step("notify", {{"key", "e2e-parcel"},
                                         {"title", "取快递"},
                                         {"body", "18:00 前去驿站"},
                                         {"path", kNoticePath}}));
    ASSERT_EQ(asked.Str("error"), std::nullopt) << asked.text();
    std::vector<FakeNotificationServer::Call> calls;
    ASSERT_TRUE(WaitUntil(
        [&] {
          calls = desk_.Calls();
          return !calls.empty();
        },
        20s))
        << "no notification reached the server\n"
        << Diagnostics();
    EXPECT_EQ(calls[0].app_name, "青柚盒");
    EXPECT_EQ(calls[0].summary, "取快递");
    ASSERT_NE(std::find(calls[0].actions.begin(), calls[0].actions.end(), "default"),
              calls[0].actions.end());
    desk_.Click(calls[0].id);
    std::string path;
    EXPECT_TRUE(WaitForPagePath(kNoticePath, kPageTimeout, path))
        << "the main page is at " << path << "\n"
        << Diagnostics();
    EXPECT_TRUE(Where(d_, main).viewable);
    Shot(main, "6-notice-page");
  }

  // Pet mode: the ball becomes the cat, which comes down to the ground and walks along it.
  {
    SCOPED_TRACE("the cat");
    WarpPointer(d_, 20, 20);  // far from the cat: it neither looks up nor wakes
    Answer on = Drive(R"({"do":"pet","value":true})");
    ASSERT_NE(on.text().find(R"("value":true)"), std::string::npos) << on.text();
    auto onGround = [&] {
      Placed p = Where(d_, ball);
      return p.viewable && p.width == kBallWidth && p.bottom() == kGroundBottom;
    };
    ASSERT_TRUE(WaitUntil(onGround, 20s)) << Describe(Where(d_, ball)) << "\n" << Diagnostics();
    const int sat = Where(d_, ball).x;
    std::set<int> xs;
    bool offGround = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          Placed p = Where(d_, ball);
          if (p.bottom() != kGroundBottom) offGround = true;
          xs.insert(p.x);
          return xs.size() >= 3 && p.x != sat;
        },
        30s))
        << "the cat did not walk\n"
        << Diagnostics();
    EXPECT_FALSE(offGround) << "a walk keeps to the ground";
    Shot(ball, "7-cat", /*settled=*/false);  // it walks
  }

  // An update: found and downloaded, installed from the tray's 重启并更新 (Up, Up from
  // 退出, past a separator), and the next build comes up from the same program path.
  pid_t next = 0;
  {
    SCOPED_TRACE("the update");
    Answer check = Drive(Step("action", {{"name", "update.check"}}));
    EXPECT_EQ(check.Str("state"), "ok") << check.text();
    const std::string ready = std::string("新版本 ") + CVL_E2E_NEXT_VERSION + " 已就绪";
    std::string now;
    ASSERT_TRUE(WaitUntil(
        [&] {
          now = Drive(Step("update_seen")).Str("now").value_or("");
          return now == ready;
        },
        90s))
        << "the page shows " << now << "\n"
        << Diagnostics();
    Window menu = OpenTrayMenu(first);
    ASSERT_NE(menu, 0u) << NoTrayMenu(first);
    Shot(menu, "8-tray-update");
    Keys({"Up", "Up", "Return"});
    ASSERT_EQ(shell_.process().Wait(60s), 0)
        << "the old build: " << shell_.process().Describe() << "\n"
        << Diagnostics();
    // The swap process is started from the program's path too and is adopted here when
    // the old build ends, until it moves the next build into place: the next build is
    // told apart only after its hello.
    auto page = WaitForPage(CVL_E2E_NEXT_VERSION, kPageTimeout);
    ASSERT_TRUE(page) << "the next build's page never said hello\n" << Diagnostics();
    next = NextBuild(program_);
    ASSERT_NE(next, 0) << "no process came after the old one\n" << Diagnostics();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(next) + "/exe").string(), program_);
    EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/next")) << "the program is the next build";
    main = Shown(next, "main", 10s);
    ASSERT_NE(main, 0u) << "the next build shows no main window";
    Shot(main, "9-next-version");
  }

  // 退出 from the tray (Up from nothing marks the last item): the shell ends with 0, and
  // so does every process it started; none of the old build's is left either.
  {
    SCOPED_TRACE("quit");
    std::vector<pid_t> engine = ChildrenNamed(next, "WebKitWebProces");
    for (pid_t p : ChildrenNamed(next, "WebKitNetworkPr")) engine.push_back(p);
    EXPECT_FALSE(engine.empty()) << "the next build runs no web engine";
    Window menu = OpenTrayMenu(next);
    ASSERT_NE(menu, 0u) << NoTrayMenu(next);
    Keys({"Up", "Return"});
    EXPECT_EQ(Reap(next, 30s), 0) << Diagnostics();
    std::vector<std::string> left;
    EXPECT_TRUE(WaitUntil(
        [&] {
          left = Leftovers();
          return left.empty();
        },
        20s))
        << "still running: " << ::testing::PrintToString(left);
    for (pid_t p : engine) {
      EXPECT_TRUE(::kill(p, 0) != 0 && errno == ESRCH) << "web engine process " << p;
    }
  }
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::Desktop("shell", false));
  return RUN_ALL_TESTS();
}
