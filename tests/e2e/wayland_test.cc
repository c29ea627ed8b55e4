// The demo shell in a Wayland session: a real compositor (weston, headless) runs
// XWayland, a native Wayland client holds the focus, and the session bus offers no
// global-shortcut portal. The shell starts through XWayland and says so, maps its main
// window and ball, never claims the shortcut works, and `--quick` from a second start
// brings up the quick entry.
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "harness.h"
#include "x_desktop.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPageTimeout = 60s;

// weston with its XWayland module on the headless backend, in a runtime folder of its
// own; the X display XWayland listens on is read from weston's log.
class Compositor {
 public:
  std::string Start(const std::string& root) {
    runtime_ = root + "/wayland";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    log_ = root + "/weston.log";
    if (!weston_.Start({"/usr/bin/weston", "--backend=headless-backend.so", "--xwayland",
                        "--socket=cvl-wayland", "--width=1280", "--height=800", "--idle-time=0",
                        "--log=" + log_},
                       {"XDG_RUNTIME_DIR=" + runtime_}, root + "/weston.out")) {
      return "cannot start weston";
    }
    std::smatch m;
    static const std::regex kListening("xserver listening on display (:[0-9]+)");
    bool up = WaitUntil(
        [&] {
          std::string text = ReadFile(log_);
          if (!std::regex_search(text, m, kListening)) return false;
          x_display_ = m[1].str();
          return true;
        },
        20s);
    if (!up) return "weston did not start XWayland: " + ReadFile(log_) + ReadFile(root + "/weston.out");
    return "";
  }
  // A native Wayland client, in front: the program the person is in.
  bool StartNativeClient(const std::string& root) {
    return client_.Start({"/usr/bin/weston-flower"},
                         {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=cvl-wayland"},
                         root + "/client.out");
  }
  const std::string& x_display() const { return x_display_; }
  std::string wayland_display() const { return runtime_ + "/cvl-wayland"; }
  std::string Log() const { return ReadFile(log_); }
  Process& client() { return client_; }

 private:
  std::string runtime_, log_, x_display_;
  Process weston_;
  Process client_;
};

TEST(WaylandSession, ShellRunsThroughXWaylandWithoutClaimingTheShortcut) {
  if (!fs::exists("/usr/bin/weston") || !fs::exists("/usr/bin/Xwayland")) {
    GTEST_SKIP() << "weston or Xwayland is not installed (scripts/install-deps)";
  }
  Shell shell;
  Compositor compositor;
  ASSERT_EQ(compositor.Start(shell.root()), "");
  ASSERT_TRUE(compositor.StartNativeClient(shell.root()));
  // The session as a Wayland desktop sets it up; the shell and XDisplay below inherit it.
  ::setenv("DISPLAY", compositor.x_display().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", compositor.wayland_display().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);

  fs::path work = fs::path(shell.root()) / "site";
  fs::create_directories(work);
  DemoSite site;
  ASSERT_EQ(site.Start(work.string()), "");

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "XWayland did not answer on " << compositor.x_display();
  XSetErrorHandler(IgnoreXError);
  ASSERT_TRUE(shell.Start());
  const pid_t pid = shell.process().pid();
  // weston's window manager frames every client: look below the frames.
  auto shown = [&](const std::string& role) {
    return WaitUntil(
        [&] { return Where(d, FindClient(d, DefaultRootWindow(d), pid, role)).viewable; },
        kPageTimeout);
  };
  ASSERT_TRUE(shown("main")) << "no main window\n" << shell.Log() << ReadFile(shell.root() + "/shell.out");
  ASSERT_TRUE(shown("ball")) << "no ball\n" << shell.Log();
  EXPECT_TRUE(compositor.client().Running()) << "the native client is gone";

  std::string log = shell.Log();
  EXPECT_NE(log.find("Wayland 会话：桌面版经 XWayland 运行"), std::string::npos) << log;
  EXPECT_NE(log.find("wayland_display=" + compositor.wayland_display()), std::string::npos) << log;
  // No portal on this bus: the shortcut is "unavailable", never "registered".
  ASSERT_TRUE(WaitUntil(
      [&] { return shell.Log().find("这个桌面不让程序登记全局快捷键") != std::string::npos; },
      20s))
      << shell.Log();
  EXPECT_TRUE(shell.LogRecords("全局快捷键登记失败，多半被别的程序占着").empty()) << shell.Log();
  ASSERT_TRUE(shell.process().Running());

  // What the desktop's own keyboard settings run instead of the shortcut.
  Process second;
  ASSERT_TRUE(shell.StartSecond(second, {"--quick"}));
  auto code = second.Wait(20s);
  ASSERT_TRUE(code.has_value()) << second.Describe();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(shown("quick")) << "--quick did not bring up the quick entry\n" << shell.Log();

  auto stopped = shell.process().Stop(15s);
  ASSERT_TRUE(stopped.has_value()) << shell.process().Describe();
  EXPECT_EQ(*stopped, 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace cvl::e2e
