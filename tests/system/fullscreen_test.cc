/*
 * The tests check how full-screen state is sampled and reported, on an in-memory desktop and with
 * a clock moved by hand. A test either calls sample() and reads the result, or calls Start() and
 * lets the watcher look by itself and call back when the report differs from the last. Those looks
 * run while the clock is advanced, so no test really waits. On a desktop that reports its changes,
 * the watcher waits for a change instead of looking every second.
 */
#include "system/fullscreen.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "support/windows.h"

namespace cvl::system {
namespace {

using test_support::Named;

using host::memory::MemoryApplication;

// Members are built in the order they are declared and destroyed in reverse. The watcher refers to
// app, clock and log and its callback fills reports, so it must stay last.
class FullscreenTest : public ::testing::Test {
 protected:
  FullscreenTest() {
    // Screen two has a negative y and a scale of 1.5, so a rectangle that was scaled or clipped at
    // zero would not match the expected one.
    app.SetScreens({MemoryApplication::MakeScreen("one", 0, 0, 1920, 1080, 1.0, true),
                    MemoryApplication::MakeScreen("two", 1920, -200, 2560, 1440, 1.5)});
    desktop().AddForeignWindow(kPlayer, 777);
    desktop().SetForeground(kPlayer);
  }
  host::memory::MemoryDesktop& desktop() { return app.fake_desktop(); }

  static constexpr host::NativeHandle kPlayer = 0x55;
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  MemoryApplication app{{}, tasks};
  std::vector<FullscreenReport> reports;
  FullscreenWatcher watcher{app, clock, log,
                            [this](const FullscreenReport& r) { reports.push_back(r); }};
};

TEST_F(FullscreenTest, ReportsTheFilledMonitorsFullRectangle) {
  desktop().SetFullscreen("two", true);
  auto r = watcher.sample();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_screen_filled);
  EXPECT_EQ(r->filled_screen, (Rect{1920, -200, 2560, 1440}));
  EXPECT_FALSE(r->is_exclusive);
  EXPECT_FALSE(r->is_busy);
}

// Only the window in front decides, and it names its own screen: a second full-screen
// program elsewhere, or one behind the user's editor, changes nothing.
TEST_F(FullscreenTest, TheForegroundWindowAloneDecidesAndNamesItsScreen) {
  constexpr host::NativeHandle kVideo = 0x66, kEditor = 0x77;
  desktop().AddForeignWindow(kVideo, 778);
  desktop().AddForeignWindow(kEditor, 779);
  // Both programs stay full screen through all the cases below; only the window in front changes.
  desktop().SetFullscreen("one", true, kPlayer);
  desktop().SetFullscreen("two", true, kVideo);
  struct Case {
    const char* name;
    host::NativeHandle front;
    std::optional<Rect> filled;
  } cases[] = {
      {"the player in front fills screen one", kPlayer, Rect{0, 0, 1920, 1080}},
      {"the video in front fills screen two", kVideo, Rect{1920, -200, 2560, 1440}},
      {"the editor in front: both programs are behind it", kEditor, std::nullopt},
      {"no window in front", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    desktop().SetForeground(c.front);
    auto r = watcher.sample();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->is_screen_filled, c.filled.has_value()) << c.name;
    // With nothing filled the rectangle must be empty, not left over from the case before.
    EXPECT_EQ(r->filled_screen, c.filled.value_or(Rect{})) << c.name;
  }
}

TEST_F(FullscreenTest, OwnWindowInFrontIsNotFilled) {
  auto w = app.CreateWindow(Named("quick"));
  ASSERT_TRUE(w.ok());
  // The order matters: screen one is filled while the player is in front, and only then does the
  // application's own window come forward.
  desktop().SetFullscreen("one", true);
  desktop().SetForeground((*w)->Handle());
  auto r = watcher.sample();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_screen_filled);
  EXPECT_EQ(r->filled_screen, Rect{});
}

TEST_F(FullscreenTest, PresentationWithoutCoveringWindow) {
  // The presentation state is read apart from the windows, so either flag can be set while no
  // screen is filled.
  desktop().SetPresentation({.exclusive = true, .busy = false});
  auto r = watcher.sample();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_exclusive);
  EXPECT_FALSE(r->is_screen_filled);

  desktop().SetPresentation({.exclusive = false, .busy = true});
  r = watcher.sample();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_busy);
  EXPECT_FALSE(r->is_exclusive);
}

TEST_F(FullscreenTest, CallsOnChangeOnlyWhenTheReportChanges) {
  watcher.Start();
  clock.Advance(1s);
  EXPECT_TRUE(reports.empty());  // the empty report equals the starting one

  desktop().SetFullscreen("one", true);
  clock.Advance(1s);
  // The second look finds the same state, so the two looks together give one report.
  clock.Advance(1s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filled_screen, (Rect{0, 0, 1920, 1080}));

  desktop().SetFullscreen("one", false);
  clock.Advance(1s);
  ASSERT_EQ(reports.size(), 2u);
  // Leaving full screen is a change too, reported as an empty report.
  EXPECT_EQ(reports[1], FullscreenReport{});
}

TEST_F(FullscreenTest, SamplesOncePerSecondAfterStart) {
  // Set before Start, so the first look has something to report. Nothing having come by 999 ms
  // shows that Start itself does not look.
  desktop().SetFullscreen("one", true);
  watcher.Start();
  clock.Advance(999ms);
  EXPECT_TRUE(reports.empty());
  clock.Advance(1ms);
  EXPECT_EQ(reports.size(), 1u);
}

// Where the desktop tells of changes, the watcher looks once after each burst of them
// and has nothing waiting on the clock in between.
TEST_F(FullscreenTest, WhereChangesAreReportedItLooksOnlyAfterOne) {
  desktop().ReportFullscreenChanges(true);
  desktop().AddForeignWindow(0x66, 778);
  desktop().SetFullscreen("one", true);
  watcher.Start();
  clock.Advance(999ms);
  EXPECT_TRUE(reports.empty());
  clock.Advance(1ms);  // the first look, as when sampling
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(clock.PendingCount(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(reports.size(), 1u);

  // The player leaves full screen for a presentation in another window: one look.
  desktop().SetFullscreen("one", false);
  // The clock stands still during these changes, so they form one burst and share a single pending
  // look.
  desktop().SetForeground(0x66);
  desktop().SetPresentation({.exclusive = false, .busy = true});
  EXPECT_EQ(clock.PendingCount(), 1u);
  clock.Advance(kFullscreenSettle - 1ms);
  EXPECT_EQ(reports.size(), 1u);
  clock.Advance(1ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].is_screen_filled);
  EXPECT_TRUE(reports[1].is_busy);
  EXPECT_EQ(clock.PendingCount(), 0u);

  // A failing look is logged as when sampling.
  desktop().FailPresentation("gone");
  // No other change is made here, so the failure itself must have set off this look.
  clock.Advance(kFullscreenSettle);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], FullscreenReport{});
  EXPECT_EQ(sink->Find("读系统全屏状态失败").size(), 1u);
}

TEST_F(FullscreenTest, NoLookOnceTheWatcherIsGone) {
  desktop().ReportFullscreenChanges(true);
  int seen = 0;
  {
    // A second watcher on the same desktop; the fixture's own is not started, so each pending
    // timer and each call counted here belongs to this one.
    FullscreenWatcher gone(app, clock, log, [&](const FullscreenReport&) { ++seen; });
    gone.Start();
    desktop().SetFullscreen("one", true);  // before the first look
  }
  // The first look was still waiting when the watcher went away. It must be taken off the clock,
  // or it would later run on a destroyed object.
  EXPECT_EQ(clock.PendingCount(), 0u);
  // A change after the watcher's end must not schedule a look either, so its subscription to the
  // desktop has to end with it.
  desktop().SetFullscreen("one", false);
  EXPECT_EQ(clock.PendingCount(), 0u);
  clock.Advance(2s);
  EXPECT_EQ(seen, 0);
}

TEST_F(FullscreenTest, FailureGivesAnEmptyReportAndIsLoggedOncePerText) {
  desktop().SetFullscreen("one", true);
  watcher.Start();
  clock.Advance(1s);
  ASSERT_EQ(reports.size(), 1u);

  desktop().FailPresentation("SHQueryUserNotificationState HRESULT 0x80004005");
  // Three looks fail with the same text. The first gives the empty report and the log line; the
  // other two add nothing.
  clock.Advance(3s);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], FullscreenReport{});
  auto lines = sink->Find("读系统全屏状态失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("0x80004005"), std::string::npos);

  desktop().FailPresentation("another failure");
  // A different text is logged at once, which makes two lines.
  clock.Advance(1s);
  EXPECT_EQ(sink->Find("读系统全屏状态失败").size(), 2u);

  // The good sample clears the remembered text, so the first failure is logged again when it
  // returns, as the third line.
  desktop().SetPresentation({});  // one good sample, then the first failure again
  clock.Advance(1s);
  desktop().FailPresentation("SHQueryUserNotificationState HRESULT 0x80004005");
  clock.Advance(1s);
  EXPECT_EQ(sink->Find("读系统全屏状态失败").size(), 3u);
}

TEST_F(FullscreenTest, ScreenQueryFailureIsASamplingError) {
  desktop().FailFullscreen("no window manager");
  EXPECT_FALSE(watcher.sample().ok());
  watcher.Start();
  clock.Advance(2s);
  EXPECT_EQ(sink->Find("读系统全屏状态失败").size(), 1u);
  // The failure's empty report equals the starting one, so there is no change to pass on.
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace cvl::system
