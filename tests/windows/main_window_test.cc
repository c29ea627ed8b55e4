/*
 * Tests the main window from opening to shutdown on an in-memory host, with a manual clock for the
 * hello countdown and a manual executor for the background work. A page has 15 s to say hello
 * through the bridge, or the window switches to an offline page that carries the path to return
 * to. Closing and saving the bounds are queued on the executor, so their effects appear only after
 * background.Drain(). Tests set the fixture's initial, withTips, executor or screens first and
 * then call Make, which builds the settings store and the window from them.
 */
#include "windows/main_window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/memory/memory_host.h"
#include "support/handlers.h"
#include "support/origins.h"
#include "support/scratch_dir.h"

namespace cvl::windows {
namespace {

using host::WindowEvent;
using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

using test_support::kSiteOrigin;
// Verifies the page with the bridge and so ends the countdown. kBye takes that back and starts a
// new one.
constexpr const char* kMainHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})";
constexpr const char* kBye = R"({"v":1,"id":2,"cmd":"bye"})";

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    profile.display_name = "青柚盒";
    profile.start_origin = kSiteOrigin;
    bridge = std::move(
        bridge::Bridge::New(kSiteOrigin, nullptr, test_support::AllBound(), &log).value());
  }

  // Called while app is initialised, when bridge is still null; the lambda looks at bridge only
  // when a message comes in.
  host::AppOptions Options() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                          std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return o;
  }

  // Kept out of the constructor so that a test can choose the settings, screens and executor
  // beforehand. It returns void because the ASSERT macros need that.
  void Make(std::string path = "/life/", bool show = true) {
    store = settings::SettingsStore::Load(dir / "settings.json").store;
    if (!initial.empty()) {
      // The store has already read the directory by now, so the file is written and loaded again
      // to get a store that holds these settings.
      cvl::testing::WriteFileText(dir / "settings.json", initial);
      store = settings::SettingsStore::Load(dir / "settings.json").store;
    }
    MainWindowDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.store = store.get();
    d.focus = &focus;
    d.clock = &clock;
    // By default tasks wait in background until a test drains them, which lets it look at the
    // state between an event and its effect.
    d.tasks = executor != nullptr ? executor : &background;
    d.log = &log;
    // Left empty when withTips is off, which is how the window learns that there is nobody to show
    // a tip.
    if (withTips) d.tips = [this](std::string_view title) { tips.emplace_back(title); };
    // Only counts: nothing is really shut down, so the window stays open after a quit.
    d.quit = [this] { ++quits; };
    auto made = NewMainWindow(std::move(d), std::move(path), show, profile);
    ASSERT_TRUE(made.ok()) << made.error().text();
    main = *made;
    w = app.Get("main");
    ASSERT_NE(w, nullptr);
  }

  // The events the page received since the last call, as script text.
  std::string Events() {
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
  // Searches on from one character past each match, so every occurrence in the joined scripts is
  // counted, not just whether there is one.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Throws away the scripts the hello brings about, so the next Events() holds only what happened
  // after it.
  void Hello() {
    w->PostFromPage(kMainHello);
    w->TakeScripts();
  }

  cvl::testing::ScratchDir dir;
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  // Drain returns how many tasks it ran, and the tests use that number to prove how much was
  // queued.
  ManualExecutor background;     // the main window's own background tasks
  Executor* executor = nullptr;  // in place of `background` when set
  MemoryApplication app{Options(), tasks};
  FocusTracker focus{app, clock, log};
  profile::BuildProfile profile;
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<settings::SettingsStore> store;
  std::string initial;  // settings.json before the window is made; empty for none
  bool withTips = true;
  std::vector<std::string> tips;
  int quits = 0;
  // Holds plain pointers to the app, bridge, store, focus tracker, clock, executor and log. It
  // stays below them so that it is destroyed before they are.
  std::shared_ptr<MainWindow> main;
  std::shared_ptr<MemoryWindow> w;
};

TEST_F(MainWindowTest, OpensCentredOnThePrimaryScreenWithPageWindowOptions) {
  Make("/life/", false);
  const host::WindowOptions& o = w->options();
  EXPECT_EQ(o.title, "青柚盒");
  EXPECT_EQ(o.url, "https://site.test/life/");
  EXPECT_TRUE(o.hidden);
  EXPECT_FALSE(w->IsVisible());
  // Work area 1920 by 1040: four fifths, centred.
  EXPECT_EQ(o.width, 1536);
  EXPECT_EQ(o.height, 832);
  EXPECT_EQ(o.position, (Point{192, 104}));
  EXPECT_TRUE(o.frameless);
  EXPECT_EQ(o.min_width, 640);
  EXPECT_EQ(o.min_height, 480);
  EXPECT_TRUE(o.drag_regions);
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.skip_taskbar);
  EXPECT_TRUE(o.default_context_menu);
  EXPECT_EQ(o.background, (host::Rgba{247, 240, 232, 255}));
  // Goes by the host's own count of kinds, so a kind added there is expected to be denied until it
  // is listed as an exception here.
  for (int k = 0; k < host::kPermissionKinds; ++k) {
    bool keepsDefault = k == 3 || k == 6;  // location and clipboard reading
    EXPECT_EQ(o.permissions[k],
              keepsDefault ? host::PermissionState::Default : host::PermissionState::Deny)
        << "permission kind " << k;
  }
  EXPECT_TRUE(focus.isWorkWindow(w->Handle()));

  main->Show();
  EXPECT_TRUE(w->IsVisible());
  // Showing also focuses, and exactly once.
  EXPECT_EQ(w->FocusCount(), 1);
  EXPECT_FALSE(w->IsMaximised());

  main->SetTheme("night");
  EXPECT_EQ(w->Background(), (host::Rgba{26, 22, 19, 255}));
  main->SetTheme("cozy");
  EXPECT_EQ(w->Background(), (host::Rgba{247, 240, 232, 255}));
  main->SetTitle("账本");
  EXPECT_EQ(w->Title(), "账本");
}

TEST_F(MainWindowTest, RemembersBoundsOnlyOnAScreenThatIsStillThere) {
  // The right screen starts at x = 1920, so the remembered x = 2000 lies 80 inside it, and the
  // bounds can be used as they are.
  app.SetScreens({MemoryApplication::MakeScreen("left", 0, 0, 1920, 1080, 1.0, true),
                  MemoryApplication::MakeScreen("right", 1920, 0, 2560, 1440)});
  initial =
      R"({"main_window":{"screen_id":"right","x":2000,"y":50,"width":900,"height":700,"is_maximized":true}})";
  Make("/", false);
  EXPECT_EQ(w->options().position, (Point{2000, 50}));
  EXPECT_EQ(w->options().width, 900);
  // The window was made without being shown, so the remembered maximising waits for the first
  // Show.
  EXPECT_FALSE(w->IsMaximised());
  main->Show();
  EXPECT_TRUE(w->IsMaximised());
  w->ToggleMaximise();
  main->Show();  // the pending maximise was used up
  EXPECT_FALSE(w->IsMaximised());
}

TEST_F(MainWindowTest, RemembersNothingOfADetachedScreen) {
  // No screen has the id gone, so position, size and the maximised flag are all dropped together
  // and the window opens as if nothing had been saved.
  initial =
      R"({"main_window":{"screen_id":"gone","x":3000,"y":50,"width":900,"height":700,"is_maximized":true}})";
  Make("/", true);
  EXPECT_EQ(w->options().position, (Point{192, 104}));
  EXPECT_EQ(w->options().width, 1536);
  EXPECT_FALSE(w->IsMaximised());
}

TEST_F(MainWindowTest, APageThatNeverSaysHelloMakesWayForTheOfflinePage) {
  Make("/life/");
  // One millisecond short of the 15 s limit, to pin the moment of the switch from both sides.
  clock.Advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(w->Url(), "https://site.test/life/");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2F");
}

TEST_F(MainWindowTest, HelloKeepsTheSitePageAndAByeWithoutHelloLosesIt) {
  Make("/life/");
  // The hello comes 5 s into the countdown and cancels it; the 30 s that follow would have been
  // enough for it to fire.
  clock.Advance(std::chrono::seconds(5));
  Hello();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(w->Url(), "https://site.test/life/");

  // A page that leaves and is followed by a verified one in time.
  w->PostFromPage(kBye);
  // The bye started a fresh 15 s, of which 10 are used when the next hello arrives.
  clock.Advance(std::chrono::seconds(10));
  Hello();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(w->Url(), "https://site.test/life/");

  // One that is not. The fallback leads back to where the page last said it was.
  main->RecordPageState({true, "/life/notes?tab=a b"});
  w->PostFromPage(kBye);
  clock.Advance(std::chrono::seconds(15));
  // The path is encoded as a query value: / becomes %2F, ? becomes %3F, = becomes %3D and the
  // space becomes +.
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2Fnotes%3Ftab%3Da+b");
  // Switching to the offline page does not clear what the last page reported, so its unsaved work
  // is still known.
  auto state = main->PageState();
  EXPECT_TRUE(state.has_unsaved);
  EXPECT_EQ(state.path, "/life/notes?tab=a b");
}

TEST_F(MainWindowTest, APageWhoseProcessDiedIsLoadedAgainAndMustSayHelloAgain) {
  Make("/life/");
  Hello();
  // The last reported path, not the one the window was opened with, is where the offline page will
  // lead back to.
  main->RecordPageState({false, "/life/notes"});
  clock.Advance(std::chrono::seconds(30));

  w->CrashPage();
  EXPECT_EQ(w->ReloadCount(), 1);
  // The dead page's handshake is gone: events wait for the next hello instead of
  // going into a page that is not there.
  EXPECT_FALSE(main->Emit("quiet"));
  // The page loaded again has the usual 15 s to say hello; a hello keeps it.
  clock.Advance(std::chrono::seconds(10));
  w->PostFromPage(std::string(host::kRuntimeReady));
  Hello();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(w->Url(), "https://site.test/life/");
  EXPECT_TRUE(main->Emit("quiet"));

  // Without one, the offline page leads back to where the page last was.
  w->CrashPage();
  EXPECT_EQ(w->ReloadCount(), 2);
  // Counted from the second crash. Nothing says hello this time, so the switch comes at 15 s
  // exactly.
  clock.Advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(w->Url(), "https://site.test/life/");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2Fnotes");
}

TEST_F(MainWindowTest, ASiteThatDoesNotAnswerMakesWayForTheOfflinePageAtOnce) {
  Make("/life/");
  // The clock does not move before the next check: a load that fails needs no countdown. The path
  // in the offline address comes from the failed URL, not from the /life/ the window was opened
  // with.
  w->FailLoad("https://site.test/life/notes?tab=a", "Could not connect: Connection refused");
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2Fnotes%3Ftab%3Da");
  auto records = sink->Find("主窗口的页面没打开，换上本机兜底页");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("url=\"https://site.test/life/notes?tab=a\" error=\"Could not connect: "
                            "Connection refused\""),
            std::string::npos)
      << records[0];
  EXPECT_EQ(main->PageState().path, "/life/notes?tab=a");

  // The countdown of the first page is over: it does not load the offline page again.
  w->CommitPage("/offline.html?to=%2Flife%2Fnotes%3Ftab%3Da");
  w->CommitPage("https://site.test/life/");
  // Past the 15 s limit, so the countdown begun in Make would have fired by now if the failed load
  // had not ended it.
  clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(w->Url(), "https://site.test/life/");

  // Another site that does not answer leaves the window where it is.
  w->FailLoad("https://elsewhere.example/", "Could not resolve host");
  EXPECT_EQ(w->Url(), "https://site.test/life/");
  // A site address that is no site path goes back where the shell knows the page was.
  w->FailLoad("https://site.test//evil.example", "Connection refused");
  // The path here would be //evil.example, which as a relative address names another host. It is
  // refused, and the path recorded at the earlier failure is used instead.
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2Fnotes%3Ftab%3Da");
}

TEST_F(MainWindowTest, AVerifiedPageThatLeavesMustBeFollowedByOneThatSaysHello) {
  Make("/life/");
  Hello();
  // Another document came: as after a bye, the next one has 15 s to say hello.
  w->CommitPage("https://site.test/life/b");
  // Inside the 15 s that started when the verified page was replaced, so the following hello keeps
  // /life/b.
  clock.Advance(std::chrono::seconds(10));
  w->PostFromPage(std::string(host::kRuntimeReady));
  Hello();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(w->Url(), "https://site.test/life/b");

  w->CommitPage("https://elsewhere.example/");
  clock.Advance(std::chrono::seconds(15));
  // No page state was reported in this test, so the way back is the path from Make and not the
  // /life/b that was loaded in between.
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2F");
}

TEST_F(MainWindowTest, OnlyTheLatestCountdownCanSwitchPages) {
  Make("/a");
  clock.Advance(std::chrono::seconds(10));
  // Comes at 10 s and starts its own 15 s, so the switch is due at 25 s. The first countdown would
  // have ended at 15 s with /a and has to stay without effect.
  main->ShowFallback("/b");
  clock.Advance(std::chrono::seconds(5));  // the first countdown's time
  EXPECT_EQ(w->Url(), "https://site.test/a");
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Fb");
}

TEST_F(MainWindowTest, OpenPathReloadsAnUnverifiedPageAndTellsAVerifiedOne) {
  Make("/", false);
  clock.Advance(std::chrono::seconds(10));
  // No page has said hello, so nobody could act on a navigate event: the window loads the address
  // itself, is shown, and gets a new countdown that ends at 25 s instead of 15.
  main->OpenPath("/life/money");
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->Url(), "https://site.test/life/money");
  clock.Advance(std::chrono::seconds(10));  // the countdown started again
  EXPECT_EQ(w->Url(), "https://site.test/life/money");
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(w->Url(), "/offline.html?to=%2Flife%2Fmoney");

  // Brings the window back from the offline page to a site page that has said hello, which the
  // second half of the test needs.
  w->SetUrl("https://site.test/life/money");
  w->CommitPage("https://site.test/life/money");
  w->SetPageReady(true);
  Hello();
  // Compared after OpenPath: a verified page is told where to go and stays loaded, so no new
  // countdown may be started.
  size_t pending = clock.PendingCount();
  w->Hide();
  Events();
  // The second argument is JSON and ends up unchanged as the handoff in the event's body. Without
  // it, as in the call further down, the body has no handoff key at all.
  main->OpenPath("/life/", R"({"amount":"12.5","file_ids":["f1"]})");
  EXPECT_TRUE(w->IsVisible());
  // The address stays as it was because moving to the new path is left to the page.
  EXPECT_EQ(w->Url(), "https://site.test/life/money");
  EXPECT_EQ(clock.PendingCount(), pending);
  std::string events = Events();
  EXPECT_NE(
      events.find(
          R"("name":"navigate","body":{"path":"/life/","handoff":{"amount":"12.5","file_ids":["f1"]}})"),
      std::string::npos)
      << events;
  main->OpenPath("/");
  EXPECT_NE(Events().find(R"("name":"navigate","body":{"path":"/"})"), std::string::npos);
}

TEST_F(MainWindowTest, CloseGoesToTheTrayAndTipsOnce) {
  Make();
  w->Close();
  EXPECT_FALSE(w->IsClosed());
  // The close is decided off the thread of the window's events: it reads and writes
  // the settings file.
  EXPECT_TRUE(w->IsVisible());
  // One task does the whole close: it hides the window, gives the tip and stores that the tip was
  // seen.
  EXPECT_EQ(background.Drain(), 1u);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(tips, (std::vector<std::string>{"青柚盒还在托盘里"}));
  EXPECT_TRUE(store->Snapshot().has_seen_close_tip);
  main->Show();
  // The second close takes the same way to the tray, but the stored flag keeps the tip from coming
  // again.
  w->Close();
  background.Drain();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(tips.size(), 1u);
  EXPECT_EQ(quits, 0);

  // Only during shutdown does the close go through.
  app.Quit();
  w->Close();
  EXPECT_TRUE(w->IsClosed());
  // During shutdown the close is decided on the spot, with no task left behind to touch the
  // settings.
  EXPECT_EQ(background.QueuedCount(), 0u);
}

TEST_F(MainWindowTest, CloseWithQuitChosenQuitsWithoutATip) {
  initial = R"({"close_main_action":"quit"})";
  Make();
  w->Close();
  background.Drain();
  EXPECT_EQ(quits, 1);
  // The close is still cancelled: the window leaves everything to the quit callback, which only
  // counts here.
  EXPECT_TRUE(w->IsVisible());
  EXPECT_FALSE(w->IsClosed());
  EXPECT_TRUE(tips.empty());
  EXPECT_FALSE(store->Snapshot().has_seen_close_tip);
}

TEST_F(MainWindowTest, WithoutATipWindowNoTipCountsAsSeen) {
  withTips = false;
  Make();
  w->Close();
  background.Drain();
  EXPECT_FALSE(w->IsVisible());
  // The flag stands for a tip that was really given. Setting it here would keep the user from
  // getting one later.
  EXPECT_FALSE(store->Snapshot().has_seen_close_tip);
}

TEST_F(MainWindowTest, ATipNotRememberedComesAgain) {
  Make();
  // The file has to go first, since a directory cannot be created under its name. The directory
  // with something in it then makes each write of the settings fail.
  std::filesystem::remove(dir / "settings.json");
  std::filesystem::create_directories(dir / "settings.json/blocker");  // not replaceable
  w->Close();
  background.Drain();
  w->Show();
  w->Close();
  background.Drain();
  // The flag counts only once it is saved. Both writes failed, so both closes gave the tip and
  // both left a warning.
  EXPECT_EQ(tips.size(), 2u);
  auto warned = sink->Find("没记下已提示过「还在托盘里」，下次关窗口会再提示");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warned[0].find("error="), std::string::npos);
}

TEST_F(MainWindowTest, BoundsAreSavedAndMaximisingKeepsTheRestoredOnes) {
  Make();
  w->SetPhysicalBounds({100, 80, 1000, 700});
  // The bounds are set before the event is raised because the window reads them at that moment.
  w->Raise(WindowEvent::MoveEnded);
  background.Drain();
  EXPECT_EQ(store->Snapshot().main_window,
            (settings::MainWindowBounds{"screen-1", 100, 80, 1000, 700, false}));

  // Takes the size a maximised window really has, so the test would notice if it replaced the 1000
  // by 700 that restoring needs. Only the flag may change.
  w->SetPhysicalBounds({0, 0, 1920, 1040});
  w->Maximise();  // raises maximised
  background.Drain();
  EXPECT_EQ(store->Snapshot().main_window,
            (settings::MainWindowBounds{"screen-1", 100, 80, 1000, 700, true}));

  w->SetPhysicalBounds({100, 80, 1000, 700});
  w->ToggleMaximise();  // unmaximised
  background.Drain();
  EXPECT_EQ(store->Snapshot().main_window,
            (settings::MainWindowBounds{"screen-1", 100, 80, 1000, 700, false}));

  // With nothing saved yet, a maximised window saves what it has.
  ASSERT_TRUE(store->Change([](settings::Settings& s) { s.main_window.reset(); }).ok());
  w->SetPhysicalBounds({0, 0, 1920, 1040});
  w->Maximise();
  background.Drain();
  EXPECT_EQ(store->Snapshot().main_window,
            (settings::MainWindowBounds{"screen-1", 0, 0, 1920, 1040, true}));
}

TEST_F(MainWindowTest, BoundsAreWrittenOffTheEventThreadOneWriteForABurst) {
  Make();
  int writes = 0;
  std::vector<settings::MainWindowBounds> written;
  // Called when the settings change, so it counts the writes and records the bounds each one
  // carried.
  store->SetOnChange([&](const settings::Settings& s) {
    ++writes;
    if (s.main_window) written.push_back(*s.main_window);
  });
  const std::string before = cvl::testing::ReadFileText(dir / "settings.json");

  // A drag and a resize report several ends in a row: the thread that reports them
  // reads the bounds and goes on; nothing reaches the file yet.
  for (std::int64_t x : {100, 140, 180}) {
    w->SetPhysicalBounds({x, 80, 1000, 700});
    w->Raise(WindowEvent::MoveEnded);
  }
  w->SetPhysicalBounds({180, 80, 1200, 760});
  w->Raise(WindowEvent::ResizeEnded);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(cvl::testing::ReadFileText(dir / "settings.json"), before);
  // Four events, three moves and a resize, share one task: while one is waiting, later events only
  // replace the bounds it will write.
  EXPECT_EQ(background.QueuedCount(), 1u);

  // One write, of where the window ended up.
  EXPECT_EQ(background.Drain(), 1u);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(store->Snapshot().main_window,
            (settings::MainWindowBounds{"screen-1", 180, 80, 1200, 760, false}));
  EXPECT_NE(cvl::testing::ReadFileText(dir / "settings.json").find(R"("width": 1200)"),
            std::string::npos);

  // A move that ends while a write is under way is written right after it by the
  // same task, never by a second one that could overtake it.
  bool movedDuringWrite = false;
  // Raises another move from inside the write, which is the moment when a second task could be
  // queued by mistake.
  store->SetOnChange([&](const settings::Settings& s) {
    ++writes;
    if (s.main_window) written.push_back(*s.main_window);
    if (movedDuringWrite) return;
    // Set before the event is raised and checked above, so the write that follows does not raise
    // yet another move and go on forever.
    movedDuringWrite = true;
    w->SetPhysicalBounds({300, 90, 1200, 760});
    w->Raise(WindowEvent::MoveEnded);
  });
  written.clear();
  w->SetPhysicalBounds({200, 90, 1200, 760});
  w->Raise(WindowEvent::MoveEnded);
  // One task, two writes: 200 first, then the 300 that came in during it. Two separate tasks could
  // run in the other order on a pool and leave the older bounds in the file.
  EXPECT_EQ(background.Drain(), 1u);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].x, 200);
  EXPECT_EQ(written[1].x, 300);
  EXPECT_EQ(background.QueuedCount(), 0u);

  // And the next burst gets a task of its own again.
  w->Raise(WindowEvent::MoveEnded);
  // The finished task has given up its place. If it still counted as waiting, later moves would be
  // stored but not written.
  EXPECT_EQ(background.QueuedCount(), 1u);
}

TEST_F(MainWindowTest, OnRealThreadsTheLastBoundsAreTheOnesKept) {
  auto pool = std::make_unique<ThreadPool>(4);
  // Has to be set before Make, which hands the executor to the window.
  executor = pool.get();
  Make();
  for (std::int64_t x = 1; x <= 200; ++x) {
    // With four threads the number of writes in between is left to chance. What the test demands
    // is that the last x, 200, is the one that stays.
    w->SetPhysicalBounds({x, 80, 1000, 700});
    w->Raise(WindowEvent::MoveEnded);
  }
  pool.reset();  // runs what is queued, then ends its threads
  ASSERT_TRUE(store->Snapshot().main_window.has_value());
  EXPECT_EQ(store->Snapshot().main_window->x, 200);
  // Loads the file afresh, so it is shown to hold the last bounds too, and not only the store in
  // memory.
  auto reloaded = settings::SettingsStore::Load(dir / "settings.json");
  ASSERT_TRUE(reloaded.store->Snapshot().main_window.has_value());
  EXPECT_EQ(reloaded.store->Snapshot().main_window->x, 200);
}

TEST_F(MainWindowTest, BoundsWithoutAScreenOrAFileAreNotSaved) {
  Make();
  app.SetScreens({});
  w->Raise(WindowEvent::ResizeEnded);
  // Without a screen the bounds cannot be tied to a screen id, so no task is queued and the log
  // says that the position was not kept.
  EXPECT_EQ(background.Drain(), 0u);
  EXPECT_EQ(sink->Find("取不到主窗口所在的屏幕，这次的位置没记").size(), 1u);
  EXPECT_FALSE(store->Snapshot().main_window.has_value());

  app.SetScreens({MemoryApplication::MakeScreen("screen-1", 0, 0, 1920, 1080, 1.0, true)});
  std::filesystem::remove(dir / "settings.json");
  // The screen is back, so this time the write is attempted, and it fails on the directory that
  // took the file's place.
  std::filesystem::create_directories(dir / "settings.json/blocker");
  w->Raise(WindowEvent::ResizeEnded);
  background.Drain();
  auto warned = sink->Find("记主窗口位置失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("error="), std::string::npos);
}

TEST_F(MainWindowTest, ThePageLearnsTheMaximisedStateAndWhenItIsOutOfSight) {
  Make();
  Hello();
  // Right after the hello the page hears the state, changed or not.
  w->PostFromPage(kMainHello);
  EXPECT_EQ(Count(Events(), R"("name":"window.state","body":{"is_maximised":false})"), 1);

  w->Maximise();
  EXPECT_EQ(Count(Events(), R"("name":"window.state","body":{"is_maximised":true})"), 1);
  // Events that do not change the maximised state are not passed on; only the answer to a hello
  // repeats a known one.
  w->Raise(WindowEvent::Restored);  // still maximised: nothing to tell
  EXPECT_EQ(Count(Events(), "window.state"), 0);
  w->ToggleMaximise();
  EXPECT_EQ(Count(Events(), R"("name":"window.state","body":{"is_maximised":false})"), 1);

  w->Minimise();
  EXPECT_EQ(Count(Events(), R"("name":"quiet")"), 1);
  EXPECT_TRUE(main->IsTucked());
  main->Show();
  EXPECT_FALSE(main->IsTucked());
  w->Hide();
  // Hiding counts as out of sight just as minimising does. Events() was emptied after the
  // minimise, so this is a second quiet and not the first one again.
  EXPECT_EQ(Count(Events(), R"("name":"quiet")"), 1);
  EXPECT_TRUE(main->IsTucked());

  // With no probe sent there is nothing to wait for, which counts as answered.
  EXPECT_TRUE(main->IsProbeAnswered());
  main->Probe();
  EXPECT_EQ(Count(Events(), R"("name":"page.probe")"), 1);
  // Answered once the page reports its state.
  EXPECT_FALSE(main->IsProbeAnswered());
  main->RecordPageState({false, "/notes"});
  EXPECT_TRUE(main->IsProbeAnswered());
}

TEST_F(MainWindowTest, TheOfflinePageWorksOnlyTheTitleBarButtons) {
  Make();
  // The offline page sends bare command words, not the JSON messages a site page posts to the
  // bridge.
  main->ReceiveOfflinePage("window.minimise");
  EXPECT_TRUE(w->IsMinimised());
  main->ReceiveOfflinePage("window.toggle_maximise");
  EXPECT_TRUE(w->IsMaximised());
  // Takes the same way as the window's own close: cancelled, decided in the background, hidden to
  // the tray and followed by the tip.
  main->ReceiveOfflinePage("window.close");
  background.Drain();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(w->IsClosed());
  EXPECT_EQ(tips.size(), 1u);

  // The JSON form is not one of the bare words, so it is dropped although it names a known
  // command. The log gives its length, 22 bytes.
  main->ReceiveOfflinePage(R"({"cmd":"window.close"})");
  auto dropped = sink->Find("本机兜底页发来认不出的消息，已丢弃");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(dropped[0].find("bytes=22"), std::string::npos) << dropped[0];
}

// The path has to survive as one query value. Unencoded, the & would start a second parameter and
// the # would cut off the rest as a fragment. Letters outside ASCII go byte by byte, so é in UTF-8
// becomes %C3%A9, while ~, -, _ and . stay as they are.
TEST(OfflineUrlTest, SitePathsBecomeQueryComponents) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/life/", "/offline.html?to=%2Flife%2F"},
      {"/", "/offline.html?to=%2F"},
      {"/a b?x=1&y=é#top", "/offline.html?to=%2Fa+b%3Fx%3D1%26y%3D%C3%A9%23top"},
      {"/~user-1_x.y", "/offline.html?to=%2F~user-1_x.y"},
  };
  for (const auto& c : cases) EXPECT_EQ(OfflineUrl(c.path), c.url) << c.path;
}

}  // namespace
}  // namespace cvl::windows
