/*
 * Exercises the ball window's life from creation to the loss of its screens: its options, the
 * handshake watchdog, and what decides whether it shows. A test sets up the fixture, calls Make(),
 * then feeds the ball a page hello and a status mode; the ball shows once it has both and nothing
 * conceals it. Time passes only through the fixture's clock, so timeouts are checked to the
 * millisecond. Results are read from the memory window, the fake desktop, the log sink and the
 * page events, and reading the events also empties them, so a count covers what came since the
 * last read.
 */
#include "windows/ball/window.h"

#include <gtest/gtest.h>

#include "windows/ball_fixture.h"

namespace cvl::windows::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(BallTest, CreatedHiddenAtItsDefaultPlaceWithTheBallOptions) {
  Make();
  const host::WindowOptions& o = w->options();
  EXPECT_EQ(o.title, "悬浮球");
  EXPECT_EQ(o.url, "https://site.test/life/desktop/ball");
  EXPECT_TRUE(o.hidden && o.frameless && o.transparent && o.always_on_top && o.skip_taskbar);
  EXPECT_FALSE(o.resizable || o.default_context_menu);
  EXPECT_EQ(o.background, (host::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(o.permissions, host::DenyAllPermissions());
  EXPECT_EQ(o.type_hint, host::WindowTypeHint::Utility);
  EXPECT_TRUE(o.sticky && o.drag_regions && o.host_drag);
  EXPECT_FALSE(w->IsVisible());
  // The two rectangles differ: the ball is a 56 px square inside an 80 px wide window. With the
  // ball drawn on the right and a 12 px margin, the window starts 12 px left of the ball (56 + 12
  // - 80 = -12).
  EXPECT_EQ(ball->BallRect(), kDefaultBall);
  EXPECT_EQ(w->PhysicalBounds(), kDefaultWindow);
  EXPECT_EQ(Published().side, "right");
  EXPECT_TRUE(w->Raise(host::WindowEvent::Closing)) << "closing is refused";
}

// A page silent for 15 s earns a warning, and the reload follows after the delay that the warning
// names. The delay doubles from 5 s and stops at one minute: 5, 10, 20, 40, then 60 instead of 80.
// The counts in the table are running totals, and the first load at creation is not among them.
TEST_F(BallTest, SilentPageIsReloadedWithBackOffThatAHelloResets) {
  Make();
  struct Step {
    Duration advance;
    int warnings, loads;
    const char* after;
  } steps[] = {
      {seconds(15) - milliseconds(1), 0, 0, nullptr},
      {milliseconds(1), 1, 0, "after=5s"},
      {seconds(5), 1, 1, nullptr},
      {seconds(15), 2, 1, "after=10s"},
      {seconds(10), 2, 2, nullptr},
      {seconds(15), 3, 2, "after=20s"},
      {seconds(20 + 15), 4, 3, "after=40s"},
      {seconds(40 + 15), 5, 4, "after=1m0s"},
      {seconds(60 + 15), 6, 5, "after=1m0s"},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    auto warned = sink->Find("球窗口页没有握手，稍后重新载入");
    ASSERT_EQ(static_cast<int>(warned.size()), s.warnings);
    EXPECT_EQ(w->UrlLoads(), s.loads);
    if (s.after != nullptr) EXPECT_NE(warned.back().find(s.after), std::string::npos);
  }
  EXPECT_EQ(w->Url(), "https://site.test/life/desktop/ball");

  // A hello stops the reload in waiting and starts the back-off again.
  Hello();
  // Longer than the one-minute delay plus the 15 s watch, so a reload or watch still pending after
  // the hello would show up in the totals.
  clock.Advance(seconds(120));
  EXPECT_EQ(sink->Find("球窗口页没有握手，稍后重新载入").size(), 6u);
  EXPECT_EQ(w->UrlLoads(), 5);
  // The goodbye starts a new 15 s watch, and its warning names 5 s again rather than the minute
  // reached before.
  w->PostFromPage(kBallBye);
  clock.Advance(seconds(15));
  auto warned = sink->Find("球窗口页没有握手，稍后重新载入");
  ASSERT_EQ(warned.size(), 7u);
  EXPECT_NE(warned.back().find("after=5s"), std::string::npos);
}

TEST_F(BallTest, HeldPageLoadsOnReleaseAndTheWatchdogCountsFromThatLoad) {
  PageHold pages;
  // Must be set before Make(), since the window is created already holding its page.
  hold = &pages;
  Make();
  EXPECT_TRUE(w->HoldsPage());
  // Four times the 15 s limit: had the watch begun at creation, a warning would be here by now.
  clock.Advance(seconds(60));
  EXPECT_TRUE(sink->Find("球窗口页没有握手，稍后重新载入").empty());
  EXPECT_TRUE(w->HoldsPage());

  pages.Release();
  EXPECT_FALSE(w->HoldsPage());
  clock.Advance(seconds(15) - milliseconds(1));
  EXPECT_TRUE(sink->Find("球窗口页没有握手，稍后重新载入").empty());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(sink->Find("球窗口页没有握手，稍后重新载入").size(), 1u);
}

TEST_F(BallTest, VisibilityFollowsHandshakeModeAndConcealReasons) {
  Make();
  Status("ready");
  EXPECT_FALSE(w->IsVisible()) << "not before the page said hello";
  Hello();
  EXPECT_TRUE(w->IsVisible()) << "the hello shows the ball that reported ready";
  // A single entry also shows that the ready status before the hello made no attempt of its own.
  EXPECT_EQ(app.fake_desktop().ShownWithoutActivating(),
            std::vector<host::NativeHandle>{w->Handle()});
  EXPECT_EQ(app.fake_desktop().ForegroundWindow(), kWorkWindow);
  EXPECT_EQ(Published().mode, "ready");

  struct Case {
    const char* mode;
    const char* conceal;  // null: none
    bool shown;
  } cases[] = {
      {"readonly", nullptr, false},    {"signed_out", nullptr, true},
      {"needs_update", nullptr, true}, {"no_personal_space", nullptr, false},
      {"ready", "setting", false},     {"ready", "temporary", false},
      {"ready", "fullscreen", false},  {"signed_out", "temporary", false},
  };
  // Each case starts from a visible, ready ball, because a quiet is expected only from a real
  // change to hidden. The conceal reason is lifted and the mode restored at the end, and the last
  // Events() drops what that return sent, so the next count starts at zero.
  for (const Case& c : cases) {
    Status(c.mode);
    if (c.conceal) ball->Conceal(c.conceal);
    EXPECT_EQ(w->IsVisible(), c.shown) << c.mode << " " << (c.conceal ? c.conceal : "");
    std::string events = Events();
    if (!c.shown) EXPECT_EQ(Count(events, R"("name":"quiet")"), 1) << events;
    if (c.conceal) ball->Reveal(c.conceal);
    Status("ready");
    ASSERT_TRUE(w->IsVisible());
    Events();
  }
  EXPECT_EQ(Published().mode, "ready");

  // The temporary reason is the tray's to clear.
  ball->SetTemporarilyHidden(true);
  EXPECT_TRUE(ball->IsTemporarilyHidden());
  EXPECT_FALSE(w->IsVisible());
  ball->SetTemporarilyHidden(false);
  EXPECT_FALSE(ball->IsTemporarilyHidden());
  EXPECT_TRUE(w->IsVisible());

  // The page goes: hidden, and nobody is told.
  Events();
  // The events were emptied just before, or the quiet from the temporary hide above would be
  // counted here.
  w->PostFromPage(kBallBye);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(Count(Events(), "quiet"), 0);
}

TEST_F(BallTest, SwitchedOffInTheSettingsStaysHiddenUntilRevealedWithoutAReload) {
  initial = R"({"is_ball_visible":false})";
  Make();
  Hello();
  for (const char* mode : {"ready", "signed_out", "ready"}) {
    Status(mode);
    EXPECT_FALSE(w->IsVisible()) << mode;
  }
  // The last mode in the loop was ready and the hello has been said, so the setting is the one
  // thing still holding the ball back.
  ball->Reveal("setting");
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->UrlLoads(), 0);
}

TEST_F(BallTest, FullScreenHidesTheBallOnlyOnItsOwnMonitor) {
  app.SetScreens({MemoryApplication::MakeScreen("left", -1920, 0, 1920, 1080),
                  MemoryApplication::MakeScreen("main", 0, 0, 1920, 1080, 1.0, true)});
  Make();
  Shown();
  // A full-screen video on each monitor and an editor; the one in front decides.
  constexpr host::NativeHandle kLeftVideo = 0x51, kMainVideo = 0x52, kEditor = 0x53;
  auto& desk = app.fake_desktop();
  desk.AddForeignWindow(kLeftVideo, 901);
  desk.AddForeignWindow(kMainVideo, 902);
  desk.AddForeignWindow(kEditor, 903);
  // Both videos stay full screen to the end of the test; from here just the foreground, and later
  // the presentation state, changes.
  desk.SetFullscreen("left", true, kLeftVideo);
  desk.SetFullscreen("main", true, kMainVideo);
  desk.SetForeground(kLeftVideo);
  clock.Advance(seconds(1));
  EXPECT_TRUE(w->IsVisible()) << "another monitor's program";
  desk.SetForeground(kMainVideo);
  clock.Advance(seconds(1));
  EXPECT_FALSE(w->IsVisible()) << "the program in front on the ball's monitor";
  desk.SetForeground(kEditor);
  clock.Advance(seconds(1));
  EXPECT_TRUE(w->IsVisible()) << "the video is behind the editor";
  // An exclusive program owns every monitor.
  app.fake_desktop().SetPresentation({true, false});
  // The editor is still in front, so the exclusive state alone hides the ball.
  clock.Advance(seconds(1));
  EXPECT_FALSE(w->IsVisible());
  app.fake_desktop().SetPresentation({false, false});
  clock.Advance(seconds(1));
  EXPECT_TRUE(w->IsVisible());
}

TEST_F(BallTest, WithoutAnyScreenTheBallWaitsForOneAndKeepsItsPlace) {
  app.SetScreens({});
  Make();
  Hello();
  Status("ready");
  ball->Relocate();
  EXPECT_FALSE(w->IsVisible()) << "nowhere to show it";
  // Make() and Relocate() both ran without a screen, yet one line is logged. The screen's return
  // arms the message again, which is why the second absence brings the total to 2.
  EXPECT_EQ(sink->Find("没有屏幕，等屏幕回来再摆球").size(), 1u) << "said once per absence";

  app.SetScreens({MemoryApplication::MakeScreen("main", 0, 0, 1920, 1080, 1.0, true)});
  ball->Relocate();
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(ball->BallRect(), kDefaultBall);
  EXPECT_EQ(w->PhysicalBounds(), kDefaultWindow);

  // Gone again for a moment: the ball stays where it is and still works.
  app.SetScreens({});
  ball->Relocate();
  Pointer({5000, 5000});
  // Lets the ball's timers run with no screen to measure against and the pointer far off; neither
  // may move or hide it.
  clock.Advance(seconds(4));
  EXPECT_EQ(w->PhysicalBounds(), kDefaultWindow);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(sink->Find("没有屏幕，等屏幕回来再摆球").size(), 2u);
}

}  // namespace
}  // namespace cvl::windows::testing
