// The demo shell in a Wayland session: a real compositor (weston, headless) runs
// XWayland and a native Wayland client holds the focus. The shell starts through
// XWayland and says so and maps its main window and ball. Without the desktop's
// global-shortcut portal it never claims the shortcut works, and `--quick` from a
// second start brings up the quick entry; with a fake portal on the private session
// bus the shortcut is bound there and its activation brings up the quick entry.
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtk/dbus_peer.h"
#include "harness.h"
#include "peer_thread.h"
#include "x_desktop.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;
using host::gtk::testing::FakeShortcutPortal;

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


class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/weston") || !fs::exists("/usr/bin/Xwayland")) {
      GTEST_SKIP() << "weston or Xwayland is not installed (scripts/install-deps)";
    }
    ASSERT_EQ(compositor_.Start(shell_.root()), "");
    ASSERT_TRUE(compositor_.StartNativeClient(shell_.root()));
    // The session as a Wayland desktop sets it up; the shell inherits it.
    ::setenv("DISPLAY", compositor_.x_display().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", compositor_.wayland_display().c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    fs::path work = fs::path(shell_.root()) / "site";
    fs::create_directories(work);
    ASSERT_EQ(site_.Start(work.string()), "");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "XWayland did not answer on " << compositor_.x_display();
    XSetErrorHandler(IgnoreXError);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // weston's window manager frames every client: the shell's windows are below the
  // frames.
  Window Client(const std::string& role) {
    return FindClient(d_, DefaultRootWindow(d_), shell_.process().pid(), role);
  }
  bool Shown(const std::string& role) {
    return WaitUntil([&] { return Where(d_, Client(role)).viewable; }, kPageTimeout);
  }
  // Started, with its main window and ball, beside the native client.
  void StartShell() {
    ASSERT_TRUE(shell_.Start());
    ASSERT_TRUE(Shown("main")) << "no main window\n"
                               << shell_.Log() << ReadFile(shell_.root() + "/shell.out");
    ASSERT_TRUE(Shown("ball")) << "no ball\n" << shell_.Log();
    EXPECT_TRUE(compositor_.client().Running()) << "the native client is gone";
    std::string log = shell_.Log();
    EXPECT_NE(log.find("Wayland 会话：桌面版经 XWayland 运行"), std::string::npos) << log;
    EXPECT_NE(log.find("wayland_display=" + compositor_.wayland_display()), std::string::npos)
        << log;
  }
  void Stop() {
    auto stopped = shell_.process().Stop(15s);
    ASSERT_TRUE(stopped.has_value()) << shell_.process().Describe();
    EXPECT_EQ(*stopped, 0);
  }

  Shell shell_;
  Compositor compositor_;
  DemoSite site_;
  Display* d_ = nullptr;
};

TEST_F(WaylandSession, WithoutAPortalTheShortcutIsNotClaimedAndQuickStandsIn) {
  StartShell();
  // No portal on this bus: the shortcut is "unavailable", never "registered".
  ASSERT_TRUE(WaitUntil(
      [&] { return shell_.Log().find("这个桌面不让程序登记全局快捷键") != std::string::npos; },
      20s))
      << shell_.Log();
  EXPECT_TRUE(shell_.LogRecords("全局快捷键登记失败，多半被别的程序占着").empty()) << shell_.Log();

  // What the desktop's own keyboard settings run instead of the shortcut.
  Process second;
  ASSERT_TRUE(shell_.StartSecond(second, {"--quick"}));
  auto code = second.Wait(20s);
  ASSERT_TRUE(code.has_value()) << second.Describe();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(Shown("quick")) << "--quick did not bring up the quick entry\n" << shell_.Log();
  Stop();
}

TEST_F(WaylandSession, ThePortalBindsTheShortcutAndItsActivationBringsUpQuickEntry) {
  PeerThread<FakeShortcutPortal> portal(/*with_registry=*/true);
  bool ok = false;
  portal.Run([&] { ok = portal.peer().ok(); });
  ASSERT_TRUE(ok) << "the fake portal is not on the bus";
  StartShell();

  std::vector<std::string> calls, sessions;
  auto read = [&] {
    portal.Run([&] {
      calls = portal.peer().calls();
      sessions = portal.peer().sessions();
    });
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        read();
        return !calls.empty() && calls.back().rfind("BindShortcuts", 0) == 0;
      },
      20s))
      << shell_.Log();
  EXPECT_EQ(calls, (std::vector<std::string>{"Register com.corvella.life", "CreateSession",
                                             "BindShortcuts CTRL+ALT+j"}));
  EXPECT_EQ(shell_.Log().find("这个桌面不让程序登记全局快捷键"), std::string::npos) << shell_.Log();

  // The quick entry is made once the ball page is ready; the person presses the
  // shortcut the desktop bound.
  ASSERT_TRUE(WaitUntil([&] { return Client("quick") != 0; }, kPageTimeout)) << shell_.Log();
  ASSERT_EQ(sessions.size(), 1u);
  portal.Run([&] { portal.peer().Activate(sessions[0], "quick-entry"); });
  EXPECT_TRUE(Shown("quick")) << "the portal's activation did not bring up the quick entry\n"
                              << shell_.Log();
  Stop();
}

}  // namespace
}  // namespace cvl::e2e
