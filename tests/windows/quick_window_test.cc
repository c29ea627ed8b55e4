#include "windows/quick_window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/input_region.h"
#include "host/memory/memory_host.h"
#include "support/handlers.h"
#include "support/origins.h"
#include "support/scratch_dir.h"
#include "support/windows.h"

namespace cvl::windows {
namespace {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

using test_support::kSiteOrigin;
constexpr const char* kQuickHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"qqqqqqqqqqqqqqqqqqqqqq"}})";
constexpr host::NativeHandle kEditor = 0x500;  // the program the user works in
constexpr Rect kBall{1800, 700, 56, 56};

class QuickWindowTest : public ::testing::Test {
 protected:
  QuickWindowTest() {
    bridge = std::move(
        bridge::Bridge::New(kSiteOrigin, nullptr, test_support::AllBound(), &log).value());
    desktop().AddForeignWindow(kEditor);
    focus.trackForeground();
    app.DrainUi();
    desktop().SetForeground(kEditor);
  }

  host::AppOptions Options() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                          std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return o;
  }
  host::memory::MemoryDesktop& desktop() { return app.fake_desktop(); }

  void Make(std::string settingsPath = "") {
    store =
        settings::SettingsStore::Load(settingsPath.empty() ? dir / "settings.json" : settingsPath)
            .store;
    QuickWindowDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.store = store.get();
    d.focus = &focus;
    d.tasks = &background;
    d.log = &log;
    d.startOrigin = kSiteOrigin;
    d.ballRect = [] { return kBall; };
    d.onFront = [this](bool front) { fronts.push_back(front); };
    quick = QuickWindow::New(std::move(d));
  }
  void Preload() {
    quick->Preload();
    w = app.Get("quick");
    ASSERT_NE(w, nullptr);
    w->PostFromPage(kQuickHello);
    w->TakeScripts();
  }
  std::string Events() {
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
  // The user drags the window from where it is to `to` (or only clicks the drag area).
  void Drag(Rect to) {
    ASSERT_TRUE(quick->OnMoveLoop(w->Handle(), true));
    w->SetPhysicalBounds(to);
    ASSERT_TRUE(quick->OnMoveLoop(w->Handle(), false));
    background.Drain();
  }

  cvl::testing::ScratchDir dir;
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  ManualExecutor background;
  MemoryApplication app{Options(), tasks};
  FocusTracker focus{app, clock, log};
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<settings::SettingsStore> store;
  std::shared_ptr<QuickWindow> quick;
  std::shared_ptr<MemoryWindow> w;
  std::vector<bool> fronts;
};

TEST_F(QuickWindowTest, PreloadsOnceHiddenAndASummonBeforeItOnlyWarns) {
  Make();
  quick->Summon("cursor", "");
  EXPECT_EQ(app.Get("quick"), nullptr);
  auto warned = sink->Find("快捷框还没预载就被唤起");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("anchor=cursor"), std::string::npos) << warned[0];

  Preload();
  quick->Preload();
  const host::WindowOptions& o = w->options();
  EXPECT_EQ(o.title, "记一笔");
  EXPECT_EQ(o.url, "https://site.test/life/desktop/quick");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 320);
  EXPECT_TRUE(o.hidden && o.frameless && o.transparent && o.skip_taskbar);
  EXPECT_FALSE(o.resizable || o.always_on_top || o.default_context_menu);
  for (int k = 0; k < host::kPermissionKinds; ++k)
    EXPECT_EQ(o.permissions[k], host::PermissionState::Deny) << k;
  EXPECT_FALSE(w->IsVisible());
  // Not a work window: the foreground is never handed back to it.
  EXPECT_FALSE(focus.isWorkWindow(w->Handle()));
  // A system close only collapses it.
  w->Raise(host::WindowEvent::Closing);
  EXPECT_FALSE(w->IsClosed());
}

TEST_F(QuickWindowTest, SummonPlacesAtEachAnchorAndTellsThePage) {
  struct Case {
    const char* anchor;
    const char* reason;
    Rect want;
    const char* body;
  };
  // Work area 1920 by 1040 at scale 1, pointer at (500, 500), ball on the right half.
  const Case cases[] = {
      // Never placed and never moved: "last" is the corner, kept inside the margin.
      {"last", "update", {12, 12, 420, 320}, R"({"anchor":"last","reason":"update"})"},
      {"cursor", "", {750, 260, 420, 320}, R"({"anchor":"cursor"})"},
      {"ball", "", {1366, 568, 420, 320}, R"({"anchor":"ball"})"},
  };
  Make();
  Preload();
  desktop().SetPointer({500, 500});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    desktop().SetForeground(kEditor);
    quick->Summon(c.anchor, c.reason);
    EXPECT_TRUE(w->IsVisible());
    EXPECT_EQ(desktop().ForegroundWindow(), w->Handle());
    EXPECT_EQ(w->PhysicalBounds(), c.want);
    EXPECT_EQ(quick->Bounds(), c.want);
    std::string events = Events();
    EXPECT_NE(events.find(std::string("\"quick.summon\",\"body\":") + c.body), std::string::npos)
        << events;
    quick->Hide(true);
    clock.Advance(kReturnFocusDelay);
  }
}

TEST_F(QuickWindowTest, InFrontItTogglesOffAndHandsTheForegroundBack) {
  Make();
  Preload();
  quick->Summon("cursor", "");
  Events();

  quick->Summon("cursor", "");
  EXPECT_FALSE(w->IsVisible());
  EXPECT_NE(Events().find("\"quiet\""), std::string::npos);
  EXPECT_NE(desktop().ForegroundWindow(), kEditor) << "handed back only after the delay";
  clock.Advance(kReturnFocusDelay);
  EXPECT_EQ(desktop().ForegroundWindow(), kEditor);

  // Open behind the user's program: the shortcut brings it forward where it is.
  quick->Summon("cursor", "");
  desktop().SetForeground(kEditor);
  w->SetPhysicalBounds({300, 300, 420, 320});
  quick->Summon("cursor", "");
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(desktop().ForegroundWindow(), w->Handle());
  EXPECT_EQ(w->PhysicalBounds(), (Rect{300, 300, 420, 320}));

  // Held input: hidden without "quiet"; a handoff gives no foreground back.
  quick->SetHeld(true);
  Events();
  quick->Hide(false);
  clock.Advance(kReturnFocusDelay);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(Events().find("\"quiet\""), std::string::npos);
  EXPECT_NE(desktop().ForegroundWindow(), kEditor);
}

TEST_F(QuickWindowTest, ABallClickHidesItOnlyWhileItWasTheLastWindowInUse) {
  Make();
  Preload();
  quick->Summon("ball", "");
  // The press on the ball took the foreground away from the window.
  const host::NativeHandle kBallWindow =
      app.CreateWindow(test_support::Named("ball")).value()->Handle();
  desktop().SetForeground(kBallWindow);
  quick->Summon("ball", "");
  EXPECT_FALSE(w->IsVisible());

  quick->Summon("ball", "");
  desktop().SetForeground(kEditor);  // the user clicked into another program
  desktop().SetForeground(kBallWindow);
  quick->Summon("ball", "");
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(desktop().ForegroundWindow(), w->Handle());
}

TEST_F(QuickWindowTest, OnlyARealMoveIsRememberedAndWinsOverEveryAnchor) {
  Make();
  Preload();
  desktop().SetPointer({500, 500});
  quick->Summon("cursor", "");
  Rect placed = w->PhysicalBounds();

  // A click on the drag area enters and leaves the move loop without moving.
  Drag(placed);
  EXPECT_FALSE(store->Snapshot().quick_position.has_value());

  Drag({100, 200, 420, 320});
  auto pos = store->Snapshot().quick_position;
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (settings::QuickPosition{"screen-1", 100, 200}));
  EXPECT_EQ(quick->Bounds(), (Rect{100, 200, 420, 320}));

  quick->Hide(true);
  for (const char* anchor : {"cursor", "ball"}) {
    Events();
    quick->Summon(anchor, "");
    EXPECT_EQ(w->PhysicalBounds(), (Rect{100, 200, 420, 320})) << anchor;
    EXPECT_NE(Events().find(R"({"anchor":"last"})"), std::string::npos) << anchor;
    quick->Hide(true);
  }

  // Once its screen is gone, the asked anchor holds again.
  app.SetScreens({MemoryApplication::MakeScreen("other", 0, 0, 1920, 1080, 1.0, true)});
  quick->Summon("cursor", "");
  EXPECT_EQ(w->PhysicalBounds(), (Rect{750, 260, 420, 320}));

  // Not its window: the ball's or anyone's move loop is left alone.
  EXPECT_FALSE(quick->OnMoveLoop(0xBA11, true));
  EXPECT_FALSE(quick->OnMoveLoop(0, false));
}

TEST_F(QuickWindowTest, AMoveThatCannotBeWrittenWarnsAndStillCounts) {
  cvl::testing::WriteFileText(dir / "file", "");
  Make(dir / "file" + "/settings.json");  // a file where the folder should be
  Preload();
  quick->Summon("cursor", "");
  Drag({100, 200, 420, 320});
  EXPECT_EQ(sink->Find("没记下快捷框的新位置，下次唤起仍照原来的摆法").size(), 1u);
  EXPECT_EQ(quick->Bounds(), (Rect{100, 200, 420, 320}));
}

TEST_F(QuickWindowTest, ResizeReplacesOnlyAVisibleWindow) {
  Make();
  Preload();
  quick->Resize({600, 400}, std::nullopt);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(w->PhysicalBounds(), (Rect{0, 0, 420, 320}));

  desktop().SetPointer({500, 500});
  quick->Summon("cursor", "");
  EXPECT_EQ(w->PhysicalBounds(), (Rect{660, 260, 600, 400}));
  quick->Resize({1200, 1600}, std::nullopt);  // taller than the work area: cut to it less the margins
  EXPECT_EQ(w->PhysicalBounds(), (Rect{360, 12, 1200, 1016}));
}

// Without a compositing manager the page's transparent surroundings would paint black:
// the window is cut to the card the page reports, round corners and all.
TEST_F(QuickWindowTest, TheWindowIsCutToThePagesCard) {
  Make();
  Preload();
  EXPECT_FALSE(w->ClipRegion()) << "cut before the page said where its card is";
  bridge::protocol::Hit card{"rect", 14, 14, 0, 392, 172};
  card.r = 16;
  quick->Resize({420, 200}, card);
  auto clip = w->ClipRegion();
  ASSERT_TRUE(clip);
  // Whether the window shows the pixel at (x, y).
  auto shows = [&](std::int64_t x, std::int64_t y) {
    for (const Rect& r : host::InputRegionRects(*w->ClipRegion())) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  };
  EXPECT_TRUE(shows(210, 100));
  EXPECT_TRUE(shows(14, 100)) << "the card's left edge";
  EXPECT_TRUE(shows(405, 185 - 16)) << "the right edge above the corner";
  EXPECT_FALSE(shows(13, 100)) << "the margin";
  EXPECT_FALSE(shows(200, 186)) << "below the card";
  EXPECT_FALSE(shows(14, 14)) << "outside the round corner";
  EXPECT_FALSE(shows(405, 185)) << "outside the round corner";

  // A taller card: the cut follows it; a page that reports no card is drawn whole.
  card.height = 300;
  quick->Resize({420, 328}, card);
  EXPECT_TRUE(shows(210, 300));
  quick->Resize({420, 328}, std::nullopt);
  EXPECT_FALSE(w->ClipRegion());
}

TEST_F(QuickWindowTest, ShowHeldAndSignedOutReload) {
  Make();
  quick->ShowHeld();  // nothing to show yet
  Preload();
  quick->SetHeld(true);
  quick->ShowHeld();
  EXPECT_TRUE(w->IsVisible());
  EXPECT_NE(Events().find(R"({"anchor":"last","reason":"update"})"), std::string::npos);
  desktop().SetForeground(kEditor);
  quick->ShowHeld();
  EXPECT_EQ(desktop().ForegroundWindow(), w->Handle());
  EXPECT_NE(Events().find(R"({"anchor":"last","reason":"update"})"), std::string::npos);

  quick->ReloadSignedOut();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(quick->IsHeld());
  EXPECT_EQ(w->Url(), "https://site.test/life/desktop/quick");
}

TEST_F(QuickWindowTest, ActivationIsToldForItsOwnWindowOnly) {
  Make();
  EXPECT_FALSE(quick->OnActivate(0, true));
  Preload();
  EXPECT_FALSE(quick->OnActivate(kEditor, true));
  EXPECT_TRUE(quick->OnActivate(w->Handle(), true));
  EXPECT_TRUE(quick->OnActivate(w->Handle(), false));
  EXPECT_EQ(fronts, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace cvl::windows
