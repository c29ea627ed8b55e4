/*
 * Exercises FocusTracker, which remembers the work window that was last in front so that a popup
 * can give the foreground back when it hides. A fake desktop reports foreground changes to the
 * tracker, and a manual clock drives the delay before the hand-back. Windows of other programs
 * count as work; the app's own windows count only after trackPageWindow, which is why main is
 * tracked and ball and menu are not. Watching starts on the UI thread, so that queue has to be
 * drained before changes are seen.
 */
#include "windows/focus.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "support/windows.h"

namespace cvl::windows {
namespace {

using host::NativeHandle;
using host::memory::MemoryApplication;

using test_support::Named;

class FocusTest : public ::testing::Test {
 protected:
  // Two foreign windows and three own ones, of which only main is registered as a page window.
  // Without DrainUi the watch would still be queued and the SetForeground calls in the tests would
  // go unrecorded.
  FocusTest() {
    desktop().AddForeignWindow(kEditor, 1000);
    desktop().AddForeignWindow(kBrowser, 1001);
    main = Create("main");
    ball = Create("ball");
    menu = Create("menu");
    focus.trackPageWindow(main);
    focus.trackForeground();
    app.DrainUi();
  }
  host::memory::MemoryDesktop& desktop() { return app.fake_desktop(); }
  std::shared_ptr<host::Window> Create(std::string name) {
    auto w = app.CreateWindow(Named(std::move(name)));
    EXPECT_TRUE(w.ok());
    return *w;
  }

  static constexpr NativeHandle kEditor = 0x71;
  static constexpr NativeHandle kBrowser = 0x72;
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  MemoryApplication app{{}, tasks};
  // Built from app, clock and log, so it has to stay below them.
  FocusTracker focus{app, clock, log};
  std::shared_ptr<host::Window> main, ball, menu;
};

TEST_F(FocusTest, RemembersTheLastWorkWindowNotTheBall) {
  desktop().SetForeground(kEditor);
  desktop().SetForeground(ball->Handle());
  // With the ball in front, the remembered window answers both questions. With a work window in
  // front, foregroundBefore is that window itself, as the check on main shows.
  EXPECT_EQ(focus.lastWork(), kEditor);
  EXPECT_EQ(focus.foregroundBefore(), kEditor);

  desktop().SetForeground(main->Handle());  // the main window is a work window
  EXPECT_EQ(focus.foregroundBefore(), main->Handle());
  desktop().SetForeground(menu->Handle());
  EXPECT_EQ(focus.foregroundBefore(), main->Handle());
}

// The quick window is remembered apart from ordinary work: it leaves lastWork at the editor but is
// the newer answer for lastWorkOrQuick, and the ball coming forward afterwards changes neither.
TEST_F(FocusTest, QuickWindowCountsOnlyForLastWorkOrQuick) {
  auto quick = Create("quick");
  focus.setQuickHandle(quick->Handle());
  desktop().SetForeground(kEditor);
  desktop().SetForeground(quick->Handle());
  EXPECT_EQ(focus.lastWork(), kEditor);
  EXPECT_EQ(focus.lastWorkOrQuick(), quick->Handle());
  desktop().SetForeground(ball->Handle());
  EXPECT_EQ(focus.lastWorkOrQuick(), quick->Handle());
}

TEST_F(FocusTest, ClosedPageWindowIsNoLongerWork) {
  auto extra = Create("extra-1");
  focus.trackPageWindow(extra);
  EXPECT_TRUE(focus.isWorkWindow(extra->Handle()));
  EXPECT_FALSE(focus.isWorkWindow(ball->Handle()));
  EXPECT_TRUE(focus.isWorkWindow(kEditor));
  // Kept from before the close, so the check asks about the handle that was tracked.
  NativeHandle h = extra->Handle();
  extra->Close();
  EXPECT_FALSE(focus.isWorkWindow(h));
  EXPECT_FALSE(focus.isWorkWindow(0x12345));  // no such window at all
}

TEST_F(FocusTest, CancelledCloseKeepsThePageWindowTracked) {
  // The hook vetoes the close, so the window lives on. Dropping it from the registry as soon as
  // Closing is raised would lose a window that is still open.
  main->HookEvent(host::WindowEvent::Closing, [](host::EventHookContext& c) { c.Cancel(); });
  main->Close();
  EXPECT_TRUE(focus.isWorkWindow(main->Handle()));
}

TEST_F(FocusTest, HideReturnsTheForegroundAfterTheDelay) {
  desktop().SetForeground(kEditor);
  NativeHandle previous = focus.foregroundBefore();
  menu->Focus();
  ASSERT_TRUE(focus.isForeground(*menu));

  bool done = false;
  // The popup is hidden at once, but the foreground goes back and the callback runs only after 60
  // ms: at 59 nothing has happened, at 60 both have.
  focus.hideReturningFocus(*menu, previous, true, [&] { done = true; });
  EXPECT_FALSE(menu->IsVisible());
  clock.Advance(59ms);
  EXPECT_FALSE(done);
  EXPECT_NE(desktop().ForegroundWindow(), kEditor);
  clock.Advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(desktop().ForegroundWindow(), kEditor);
}

TEST_F(FocusTest, APopupBackInFrontBeforeTheDelayKeepsTheForeground) {
  desktop().SetForeground(kEditor);
  menu->Focus();
  focus.hideReturningFocus(*menu, kEditor, true);
  clock.Advance(30ms);
  menu->Focus();  // shown again before the hand-back
  // 30 + 30 reaches the 60 ms at which the hand-back is due. The menu is in front again by then,
  // so taking the foreground away would pull it from a popup the user has just reopened.
  clock.Advance(30ms);
  EXPECT_EQ(desktop().ForegroundWindow(), menu->Handle());
}

// Both conditions are needed for a hand-back: the popup was in front and the caller asked for it.
// Each case breaks one of them.
TEST_F(FocusTest, HideLeavesTheForegroundAloneUnlessThePopupHadIt) {
  struct Case {
    const char* name;
    bool menuInFront;
    bool shouldReturn;
  };
  for (Case c : {Case{"popup not in front", false, true}, Case{"return not asked", true, false}}) {
    SCOPED_TRACE(c.name);
    menu->Show();
    // In the first case the menu is visible but the browser is in front, so hiding the menu must
    // not disturb the browser.
    desktop().SetForeground(c.menuInFront ? menu->Handle() : kBrowser);
    NativeHandle before = desktop().ForegroundWindow();
    bool done = false;
    focus.hideReturningFocus(*menu, kEditor, c.shouldReturn, [&] { done = true; });
    EXPECT_TRUE(done);  // nothing to wait for
    EXPECT_FALSE(menu->IsVisible());
    // Far beyond the 60 ms delay, so a hand-back that had been scheduled after all would show up
    // here.
    clock.Advance(1s);
    EXPECT_EQ(desktop().ForegroundWindow(), before);
  }
}

TEST_F(FocusTest, ReturnFocusSkipsGoneWindowsAndRespectsOtherPrograms) {
  // The previous window was closed meanwhile.
  desktop().AddForeignWindow(0x90, 1002);
  desktop().SetForeground(menu->Handle());
  // From here on 0x90 names no window, and giving it the foreground must be skipped, as for the 0
  // below.
  desktop().RemoveWindow(0x90);
  focus.returnFocus(0x90);
  EXPECT_EQ(desktop().ForegroundWindow(), menu->Handle());
  focus.returnFocus(0);
  EXPECT_EQ(desktop().ForegroundWindow(), menu->Handle());

  // Another program took the foreground while the popup was open: it keeps it.
  desktop().SetForeground(kBrowser);
  // The editor still exists, so what stops the hand-back is the foreign window in front.
  focus.returnFocus(kEditor);
  EXPECT_EQ(desktop().ForegroundWindow(), kBrowser);

  // Nothing in front, or our own window in front: the foreground goes back.
  desktop().SetForeground(0);
  focus.returnFocus(kEditor);
  EXPECT_EQ(desktop().ForegroundWindow(), kEditor);
}

TEST_F(FocusTest, ShowWithoutActivatingKeepsTheForeground) {
  desktop().SetForeground(kEditor);
  auto tip = Create("tip");
  // Hidden first, so being visible afterwards can only come from showWithoutActivating.
  tip->Hide();
  focus.showWithoutActivating(*tip);
  EXPECT_EQ(desktop().ShownWithoutActivating(), (std::vector<NativeHandle>{tip->Handle()}));
  EXPECT_TRUE(tip->IsVisible());
  EXPECT_EQ(desktop().ForegroundWindow(), kEditor);
}

// Stands outside the fixture because FocusTest's constructor already starts the watch and drains
// the queue, and this test needs to see the state before both.
TEST(FocusTracking, OnlyTheFirstCallWatchesAndFailureIsLogged) {
  ManualClock clock;
  auto sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  MemoryApplication app{{}, tasks};
  FocusTracker focus{app, clock, log};
  focus.trackForeground();
  focus.trackForeground();
  EXPECT_EQ(app.fake_desktop().ForegroundWatchers(), 0);  // queued to the UI thread
  app.DrainUi();
  EXPECT_EQ(app.fake_desktop().ForegroundWatchers(), 1);

  MemoryApplication other{{}, tasks};
  // Set before trackForeground is drained, since the attempt to watch is made on the UI thread.
  other.fake_desktop().FailWatchForeground("SetWinEventHook 失败");
  FocusTracker broken{other, clock, log};
  broken.trackForeground();
  other.DrainUi();
  auto lines = sink->Find("记不了前台窗口，收起快捷框后焦点可能回不到原程序");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  other.fake_desktop().AddForeignWindow(5);
  other.fake_desktop().SetForeground(5);
  // No change was reported, so nothing was remembered and lastWork stays 0. foregroundBefore asks
  // the desktop instead and finds 5.
  EXPECT_EQ(broken.lastWork(), 0u);
  EXPECT_EQ(broken.foregroundBefore(), 5u);  // still works from the current foreground
}

}  // namespace
}  // namespace cvl::windows
