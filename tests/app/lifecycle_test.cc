/*
 * Takes the application through starts, restarts and endings, and checks what each leaves in its
 * windows, settings file, log and fakes. The first two tests call the start gate and the start
 * decision directly; the others build an application. Boot runs the first half of a start and
 * draining the queue runs the rest, which opens the gate. Several tests act between those halves,
 * where a request may be held for the gate, dropped or, as with EndLoop, obeyed at once. Resetting
 * `app` and booting again on the same folder plays the next start.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/app_fixture.h"
#include "app/gate.h"

namespace cvl::app::testing {
namespace {

using Kind = host::NativeEvent::Kind;

// Covers both ways of waiting for the gate: a continuation, which is posted as a task when the
// gate opens, and Wait, which blocks the calling thread.
TEST(StartGateTest, ContinuationsRunInOrderOnceOpenAndWaitReleases) {
  ManualExecutor tasks;
  StartGate gate(tasks);
  std::vector<int> ran;
  gate.WhenOpen([&] { ran.push_back(1); });
  gate.WhenOpen([&] { ran.push_back(2); });
  EXPECT_FALSE(gate.IsOpen());
  // A closed gate keeps its continuations to itself; nothing is in the queue yet.
  EXPECT_EQ(tasks.Drain(), 0u);

  // A plain bool is enough: the thread writes it and the test reads it after join, which puts the
  // write before the read.
  bool waited = false;
  std::thread waiter([&] {
    gate.Wait();
    waited = true;
  });
  // May run before the thread has reached Wait. The test holds in both orders, because Wait must
  // also return on a gate that is open already.
  gate.Open();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(ran.empty());  // posted, each on a task of its own
  EXPECT_EQ(tasks.Drain(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  gate.Open();                               // only once
  gate.WhenOpen([&] { ran.push_back(3); });  // open: at once
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Neither the second Open nor the late continuation posts a task: the first two are not run
  // again, and the third ran inside WhenOpen.
  EXPECT_EQ(tasks.Drain(), 0u);
}

TEST(DecideStartTest, RelaunchIntentAndAutostart) {
  using settings::Relaunch;
  // Each row gives the autostart flag, the stored relaunch and the expected path with its
  // visibility. A relaunch outweighs the flag: autostart with "foreground" is still shown. A
  // refused path changes just the path, so "/a/../b" becomes "/" and stays shown, and an empty one
  // becomes "/" and stays hidden. Query and fragment are kept.
  struct Case {
    bool autostart;
    std::optional<Relaunch> relaunch;
    StartPlan want;
  } cases[] = {
      {false, std::nullopt, {"/", true}},
      {true, std::nullopt, {"/", false}},
      {false, Relaunch{"foreground", "/notes"}, {"/notes", true}},
      {true, Relaunch{"foreground", "/notes"}, {"/notes", true}},
      {false, Relaunch{"foreground", "/a/../b"}, {"/", true}},
      {false, Relaunch{"background", "/x?y=1#top"}, {"/x?y=1#top", false}},
      {false, Relaunch{"background", ""}, {"/", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideStart(c.autostart, c.relaunch), c.want)
        << c.autostart << " "
        << (c.relaunch ? c.relaunch->intent + " " + c.relaunch->main_path : "none");
  }
}

// Uses Boot and not BootStarted, because this start makes no host and `mem` stays null.
TEST_F(AppTest, RelaunchQuitEndsAtOnceWithoutAWindowHostAndClearsTheIntent) {
  WriteSettings(R"({"relaunch":{"intent":"quit","main_path":"/"}})");
  ASSERT_TRUE(Boot().ok());
  EXPECT_EQ(hosts, 0);
  EXPECT_EQ(tasks.QueuedCount(), 0u);
  // Cleared although nothing was opened; left in place, the intent would end the next start as
  // well.
  EXPECT_NE(SettingsText().find(R"("relaunch": null)"), std::string::npos) << SettingsText();
}

TEST_F(AppTest, RelaunchForegroundWithBadPathOpensTheRootShown) {
  WriteSettings(R"({"relaunch":{"intent":"foreground","main_path":"/a/../b"}})");
  BootStarted();
  // The path is refused but the intent holds: "/a/../b" turns into "/", and "foreground" still
  // means shown.
  EXPECT_EQ(app->startPlan(), (StartPlan{"/", true}));
  EXPECT_NE(SettingsText().find(R"("relaunch": null)"), std::string::npos);
  // The kind of launch comes from the stored intent, whether or not its path could be used.
  EXPECT_EQ(app->status()->launch(), "relaunch");
}

TEST_F(AppTest, RelaunchBackgroundAndAutostartStayHidden) {
  WriteSettings(R"({"relaunch":{"intent":"background","main_path":"/life/"}})");
  BootStarted();
  EXPECT_EQ(app->startPlan(), (StartPlan{"/life/", false}));

  // The first start used up the relaunch, so now the argument decides. A leftover intent would
  // show here as "/life/" in place of "/".
  app.reset();
  BootStarted({"--autostart"});
  EXPECT_EQ(app->startPlan(), (StartPlan{"/", false}));
  EXPECT_EQ(app->status()->launch(), "autostart");
}

// No settings are planted, which is what makes this a first run. The version marker it writes
// tells the next start that it is not one.
TEST_F(AppTest, FirstRunWritesTheMarkerAndShowsNoNotesSecondStartRepeatsNothing) {
  BootStarted();
  EXPECT_NE(SettingsText().find(R"("release_notes_shown_version": "1.2.6")"), std::string::npos)
      << SettingsText();
  auto entry = mem->fake_services().autostart.Current();
  ASSERT_TRUE(entry.has_value()) << "the first run turns autostart on";
  EXPECT_EQ(*entry, (host::memory::MemoryAutostart::Entry{"com.corvella.life", {"--autostart"}}));
  EXPECT_EQ(Count(LogText(), "第一次运行没能打开开机自启"), 0);
  EXPECT_EQ(dialog->notes, 0);

  // The user turns it off; a later start is no first run and leaves it off.
  ASSERT_TRUE(mem->fake_services().autostart.Disable().ok());
  app.reset();
  // A restart gets a new host with new fake services, so the user's choice has to be set on it
  // again. A start that wrongly took itself for a first run would turn autostart on and fail the
  // check below.
  onHost = [](MemoryApplication& m) { ASSERT_TRUE(m.fake_services().autostart.Disable().ok()); };
  BootStarted();
  EXPECT_FALSE(mem->fake_services().autostart.Current().has_value());
  EXPECT_EQ(dialog->notes, 0);
}

TEST_F(AppTest, ABuildThatKeepsAutostartOffAtFirstRunLeavesItToTheUser) {
  // A copy of the program's own profile with one flag changed, so any difference in behaviour
  // comes from that flag.
  buildProfile = profile::Current();
  buildProfile->is_autostart_on_first_run = false;
  BootStarted();
  EXPECT_FALSE(mem->fake_services().autostart.Current().has_value())
      << "no login entry the user did not ask for";
  EXPECT_NE(SettingsText().find(R"("release_notes_shown_version": "1.2.6")"), std::string::npos);
  EXPECT_EQ(Count(LogText(), "第一次运行没能打开开机自启"), 0) << LogText();

  // The switch on the home page still turns it on.
  auto main = Window("main");
  // The page introduces itself with hello before it asks for anything; the change follows as the
  // second message.
  main->PostFromPage(Env(1, "hello", R"({"page_id":"aaaaaaaaaaaaaaaaaaaaaa"})"));
  main->PostFromPage(Env(2, "settings.change", R"({"is_autostart":true})"));
  tasks.Drain();
  // Gathered for the failure text alone, to show what the page was told.
  std::string replies;
  for (auto& s : main->TakeScripts()) replies += s;
  EXPECT_TRUE(mem->fake_services().autostart.Current().has_value()) << replies;
}

// Autostart is a side matter of the first run: its failure is logged once, the start completes,
// and the version marker is written all the same.
TEST_F(AppTest, AFirstRunWhoseAutostartFailsSaysSoAndGoesOn) {
  onHost = [](MemoryApplication& m) { m.fake_services().autostart.FailWith("没有自启目录"); };
  BootStarted();
  EXPECT_EQ(Count(LogText(), "msg=第一次运行没能打开开机自启 error=没有自启目录"), 1) << LogText();
  EXPECT_NE(SettingsText().find(R"("release_notes_shown_version": "1.2.6")"), std::string::npos);
}

TEST_F(AppTest, IconRefreshOncePerVersionRetriedAfterAFailure) {
  // A desktop that cannot refresh: the marker stays, and the next start tries again.
  onHost = [](MemoryApplication& m) {
    m.fake_services().install_record.FailRefresh("图标缓存不让写");
  };
  BootStarted();
  EXPECT_EQ(Count(LogText(), "下次启动再试\" error=图标缓存不让写"), 1) << LogText();
  // The marker stands for a refresh that worked, so a failed one must not write it, or the next
  // start would not try again.
  EXPECT_EQ(SettingsText().find(R"("icon_refreshed_version": "1.2.6")"), std::string::npos);

  app.reset();
  // Without the hook the new host's refresh succeeds, so this start does the work the first could
  // not.
  onHost = nullptr;
  BootStarted();
  auto refreshed = mem->fake_services().install_record.refreshed();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed.front(), *mem->fake_services().process.ProgramPath());
  EXPECT_NE(SettingsText().find(R"("icon_refreshed_version": "1.2.6")"), std::string::npos);

  app.reset();
  BootStarted();
  // The list belongs to the new host and began empty, so it speaks for this start alone: the
  // marker already names 1.2.6.
  EXPECT_TRUE(mem->fake_services().install_record.refreshed().empty()) << "once per version";
}

TEST_F(AppTest, StartKeepsTheInstallRecordCurrentWhereThereIsOne) {
  // None: nothing is written and nothing logged.
  BootStarted();
  EXPECT_FALSE(mem->fake_services().install_record.Current().has_value());
  EXPECT_EQ(Count(LogText(), "卸载项"), 0);
  app.reset();

  // An old version under the right name: written once, in one step.
  onHost = [](MemoryApplication& m) {
    // The name is right and the version is behind, so 1.2.4 has to become 1.2.6 with the name left
    // as it was.
    m.fake_services().install_record.Set(host::InstalledRecord{"青柚盒", "1.2.4"});
  };
  BootStarted();
  EXPECT_EQ(mem->fake_services().install_record.Current(),
            (host::InstalledRecord{"青柚盒", "1.2.6"}));
  // Counts writes and not just the outcome, since a needless second write would leave the same
  // record.
  EXPECT_EQ(mem->fake_services().install_record.writes(), 1);
  app.reset();

  // Current already: nothing written. A failing write is logged with the values.
  onHost = [](MemoryApplication& m) {
    m.fake_services().install_record.Set(host::InstalledRecord{"青柚盒", "1.2.6"});
  };
  BootStarted();
  EXPECT_EQ(mem->fake_services().install_record.writes(), 0);
  app.reset();
  onHost = [](MemoryApplication& m) {
    // Here the version is right and the name is not, so the failure must be reported for
    // DisplayName and for nothing else.
    m.fake_services().install_record.Set(host::InstalledRecord{"旧名字", "1.2.6"});
    m.fake_services().install_record.FailWrite("只读");
  };
  BootStarted();
  EXPECT_EQ(Count(LogText(), "msg=改卸载项失败 value=DisplayName error=只读"), 1) << LogText();
}

TEST_F(AppTest, NotesOfANewVersionShowOnceAndTheMarkerMoves) {
  // The marker names an older version than the running 1.2.6: this is an update and no first run,
  // so the notes are due.
  WriteSettings(R"({"release_notes_shown_version":"1.2.5"})");
  BootStarted();
  EXPECT_EQ(dialog->notes, 1);
  EXPECT_NE(SettingsText().find(R"("release_notes_shown_version": "1.2.6")"), std::string::npos);
  EXPECT_EQ(Count(LogText(), "第一次运行"), 0);

  app.reset();
  BootStarted();
  // The dialog is a new fake with its count at zero, so 0 means this start showed nothing.
  EXPECT_EQ(dialog->notes, 0);
}

TEST_F(AppTest, SecondInstancesDuringStartUpWaitForTheGate) {
  // Started by autostart: the main window is made hidden.
  ASSERT_TRUE(Boot({"--autostart"}).ok());
  // The autostart argument counts wherever it stands among the others. The request arrives before
  // the gate and has to wait for it.
  mem->SecondInstance({"--x", "--autostart"});
  EXPECT_EQ(mem->Get("main"), nullptr);  // start has not run yet
  tasks.Drain();
  EXPECT_TRUE(app->isStarted());
  auto main = mem->Get("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->IsVisible()) << "an autostarted second instance changes nothing";

  mem->SecondInstance({"--Autostart"});  // not the autostart argument
  tasks.Drain();
  EXPECT_TRUE(main->IsVisible());
  // One request gives one focus; the autostarted instance before it added none.
  EXPECT_EQ(main->FocusCount(), 1);

  main->Hide();
  // A plain second start, without arguments, brings a hidden window back.
  mem->SecondInstance({});
  tasks.Drain();
  EXPECT_TRUE(main->IsVisible());
}

TEST_F(AppTest, QuickArgumentOpensTheQuickEntryLikeTheShortcut) {
  bridge::protocol::BallStatusArgs ready;
  ready.mode = "ready";
  // A first start with it starts as usual and opens the quick entry once the ball
  // page is ready for it, once.
  BootStarted({"--quick"});
  EXPECT_TRUE(mem->Get("main")->IsVisible());
  // The start is complete, but the ball page has not reported ready, so the request is still
  // pending.
  EXPECT_EQ(quick->count("Summon cursor"), 0);
  ASSERT_TRUE(app->applyBallStatus(ready).ok());
  EXPECT_EQ(quick->count("Summon cursor"), 1);
  // The first ready used up the request. Repeating the report must not summon again, or the window
  // would come up at each later status.
  ASSERT_TRUE(app->applyBallStatus(ready).ok());
  EXPECT_EQ(quick->count("Summon cursor"), 1);

  // A later start with it is handed to the running instance: the quick entry, and
  // the hidden main window stays hidden.
  mem->Get("main")->Hide();
  mem->SecondInstance({"--quick"});
  tasks.Drain();
  // The running instance acts at once, without another ready report: the count goes from 1 to 2.
  EXPECT_EQ(quick->count("Summon cursor"), 2);
  EXPECT_FALSE(mem->Get("main")->IsVisible());

  // Without it nothing is summoned at ready.
  app.reset();
  BootStarted();
  ASSERT_TRUE(app->applyBallStatus(ready).ok());
  EXPECT_EQ(quick->count("Summon cursor"), 0);
}

TEST_F(AppTest, MainWindowFollowsTheStartPlan) {
  WriteSettings(R"({"relaunch":{"intent":"background","main_path":"/life/"}})");
  BootStarted();
  auto main = mem->Get("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->IsVisible());
  EXPECT_EQ(main->Url(), profile::Current().start_origin + "/life/");

  app.reset();
  // The planted relaunch was cleared by the first start, so this one falls back to the root path
  // and a visible window.
  BootStarted();
  main = mem->Get("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->IsVisible());
  EXPECT_EQ(main->Url(), profile::Current().start_origin + "/");
}

TEST_F(AppTest, NoMainWindowEndsTheApplicationWithoutOpeningTheGate) {
  ASSERT_TRUE(Boot().ok());
  // Set between Boot and the drain, because the main window is made by the start that waits in the
  // queue.
  mem->FailCreateWindow("没有显示器");
  tasks.Drain();
  // Without a main window the start stops short: the gate stays closed and the host is told to
  // end, with one ERROR line that names the step and the host's reason.
  EXPECT_FALSE(app->isStarted());
  EXPECT_TRUE(mem->IsShuttingDown());
  EXPECT_EQ(Count(LogText(), "level=ERROR msg=主窗口没建起来 error=建主窗口：没有显示器"), 1)
      << LogText();
}

TEST_F(AppTest, ShutdownThatOvertakesTheStartIsNoFailure) {
  // A signal between the loop's start and the main window: the host refuses the
  // window because it is ending, which is what was asked for.
  ASSERT_TRUE(Boot().ok());
  // The one difference from the test above. The same refused window is logged as an error there,
  // but not here, because the end had been asked for first.
  app->EndLoop();
  mem->FailCreateWindow("建窗口失败：应用已退出");
  tasks.Drain();
  EXPECT_TRUE(mem->IsShuttingDown());
  EXPECT_EQ(Count(LogText(), "level=ERROR"), 0) << LogText();
}

TEST_F(AppTest, QuitDuringStartUpTakesEffectAfterTheGate) {
  ASSERT_TRUE(Boot().ok());
  app->quit();
  // quit is held for the gate, so nothing happens until the drain lets the start finish.
  EXPECT_FALSE(mem->IsShuttingDown());
  tasks.Drain();
  EXPECT_TRUE(mem->IsShuttingDown());
  // Quitting is no failed update: nothing about an update is logged.
  EXPECT_EQ(Count(LogText(), "这次没换新版"), 0);
}

TEST_F(AppTest, EndLoopBeforeTheLoopEndsItAsSoonAsItStarts) {
  ASSERT_TRUE(Boot().ok());
  EXPECT_FALSE(mem->IsShuttingDown());
  // Unlike quit, this does not wait for the gate: the host is shutting down with the start still
  // in the queue.
  app->EndLoop();
  EXPECT_TRUE(mem->IsShuttingDown());
}

// Each event starts the wait afresh. The five come at 0, 75, 150, 225 and 300 ms, so the
// relocation is due at 800 ms: none at 799, one at 800. A wait counted from the first event would
// have fired at 500.
TEST_F(AppTest, BurstOfDisplayChangesRelocatesOnce500msAfterTheLast) {
  BootStarted();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) clock.Advance(std::chrono::milliseconds(75));
    // Alternates the two kinds, which must share one wait; with one each, the ball would be
    // relocated twice.
    mem->RaiseNative({i % 2 ? Kind::WorkAreaChanged : Kind::DisplayChanged});
  }
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(ball->count("Relocate"), 0);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ball->count("Relocate"), 1);
  // Well past another wait, to show that the burst left no second relocation behind.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(ball->count("Relocate"), 1);
}

TEST_F(AppTest, EventsBeforeTheGateAreDroppedAfterItTheBallIsAskedFirst) {
  ASSERT_TRUE(Boot().ok());
  mem->RaiseNative({Kind::DisplayChanged});
  mem->RaiseNative({Kind::MoveLoopEntered, FakeBall::kHandle});
  mem->RaiseNative({Kind::Activate, FakeQuick::kHandle, true});
  clock.Advance(std::chrono::milliseconds(500));  // the relocation fires before the gate
  tasks.Drain();
  // Time passes after the gate has opened too, so an event that was merely put off would show up
  // now.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ball->calls().empty());
  EXPECT_TRUE(quick->calls().empty());

  // Move loops go to the ball, and to the quick-entry window when the ball says the
  // window is not its own; activations go to the quick-entry window.
  mem->RaiseNative({Kind::MoveLoopEntered, FakeBall::kHandle});
  mem->RaiseNative({Kind::MoveLoopLeft, FakeBall::kHandle});
  mem->RaiseNative({Kind::MoveLoopEntered, FakeQuick::kHandle});
  // This handle belongs to neither fake, so both turn it down and no line is recorded.
  mem->RaiseNative({Kind::MoveLoopLeft, 7});
  mem->RaiseNative({Kind::Activate, FakeQuick::kHandle, true});
  mem->RaiseNative({Kind::Activate, FakeQuick::kHandle, false});
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{"OnMoveLoop enter", "OnMoveLoop leave"}));
  EXPECT_EQ(quick->calls(), (std::vector<std::string>{"OnMoveLoop enter", "OnActivate active",
                                                      "OnActivate inactive"}));
}

TEST_F(AppTest, SuspendPausesThePetAndResumeUnpausesAndTellsThePages) {
  using Pauses = std::vector<std::pair<std::string, bool>>;
  ASSERT_TRUE(Boot().ok());
  mem->Suspend();
  EXPECT_TRUE(ball->pet.pauses().empty());  // not registered before start
  tasks.Drain();
  mem->Suspend();
  EXPECT_EQ(ball->pet.pauses(), (Pauses{{"sleep", true}}));
  mem->Resume();
  EXPECT_EQ(ball->pet.pauses(), (Pauses{{"sleep", true}, {"sleep", false}}));
  // Resuming reaches the ball page as an event without a body; suspending sends it none.
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{"Emit resumed"}));
  auto main = mem->Get("main");
  ASSERT_NE(main, nullptr);
  // The main page has to say hello before it is sent events.
  main->PostFromPage(R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})");
  tasks.Drain();
  // Throws away the answer to hello, so that the search below sees what this Resume sent.
  main->TakeScripts();
  mem->Resume();
  std::string scripts;
  for (auto& s : main->TakeScripts()) scripts += s;
  EXPECT_NE(scripts.find(R"("name":"resumed")"), std::string::npos) << scripts;

  // The quick-entry window in front keeps the pet still too.
  ASSERT_TRUE(quick->front);
  quick->front(true);
  quick->front(false);
  // The whole history in order. The third "sleep" entry comes from the second Resume, which had no
  // Suspend before it and is passed on all the same. The two "quick" entries follow the front
  // callback.
  EXPECT_EQ(
      ball->pet.pauses(),
      (Pauses{
          {"sleep", true}, {"sleep", false}, {"sleep", false}, {"quick", true}, {"quick", false}}));
}

TEST_F(AppTest, IdleClockReportsAwayToTheApplication) {
  BootStarted();
  // Sets what the desktop reports; the application learns of it when its own timer runs in the 30
  // seconds below. Being away then has two effects, the idle install and the quiet event.
  mem->fake_desktop().SetIdle(std::chrono::minutes(11));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(updates->idleApplies, 1);
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{"Emit quiet"}));
}

TEST_F(AppTest, WithoutTheComponentsEverythingElseStillRuns) {
  // No factories are set, so each event below meets a missing component. The test passes when none
  // of them breaks the application and the fakes stay untouched.
  withPorts = false;
  BootStarted();
  mem->RaiseNative({Kind::DisplayChanged});
  clock.Advance(std::chrono::seconds(1));
  mem->RaiseNative({Kind::MoveLoopEntered, FakeBall::kHandle});
  mem->RaiseNative({Kind::Activate, FakeQuick::kHandle, true});
  mem->Suspend();
  mem->Resume();
  mem->fake_desktop().SetIdle(std::chrono::minutes(11));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(ball->calls().empty());
  EXPECT_TRUE(ball->pet.pauses().empty());
  EXPECT_TRUE(quick->calls().empty());
  EXPECT_EQ(updates->idleApplies, 0);
  EXPECT_TRUE(app->isStarted());
}

TEST_F(AppTest, NoCacheFolderFailsStartUp) {
  // A plain file where a folder is needed: nothing can be created below it, whatever rights the
  // test runs with.
  std::string file = dir / "plain";
  cvl::testing::WriteFileText(file, "x");
  Deps d;
  d.clock = &clock;
  d.tasks = &tasks;
  d.cache_folder = [&]() -> Result<std::string> { return file + "/below"; };
  d.host = [&](host::AppOptions) -> Result<std::unique_ptr<host::Application>> {
    // The data folder comes before the window host in the start, so reaching this factory is
    // itself a failure.
    ADD_FAILURE() << "no window host without a data folder";
    return Error("unreachable");
  };
  DesktopApp a(std::move(d));
  Status s = a.Run();
  ASSERT_FALSE(s.ok());
  // The log lives in the data folder, so without one there is no logger either.
  EXPECT_EQ(a.logger(), nullptr);

  // The second way to fail: the folder's location cannot be found at all.
  Deps e;
  e.clock = &clock;
  e.tasks = &tasks;
  e.cache_folder = []() -> Result<std::string> { return Error("找不到用户缓存目录"); };
  DesktopApp b(std::move(e));
  EXPECT_FALSE(b.Run().ok());
}

TEST_F(AppTest, WindowHostFailureFailsStartUp) {
  Deps d;
  d.clock = &clock;
  d.tasks = &tasks;
  d.cache_folder = [this]() -> Result<std::string> { return dir.path(); };
  d.host = [](host::AppOptions) -> Result<std::unique_ptr<host::Application>> {
    return Error("GTK 初始化失败：打不开显示");
  };
  DesktopApp a(std::move(d));
  Status s = a.Run();
  ASSERT_FALSE(s.ok());
  // The host's own words come back unchanged from Run, with nothing put in front.
  EXPECT_EQ(s.error().text(), "GTK 初始化失败：打不开显示");
  // The data folder was ready before the host was asked for, so a logger exists by now.
  EXPECT_NE(a.logger(), nullptr);
}

TEST_F(AppTest, PopupPagesLoadOnlyOnceTheMainPageIsUpOrTheWaitEnds) {
  // The "update" window belongs to the real dialog; with the fake, looking it up below would give
  // null.
  realUpdates = true;
  const std::string site = profile::Current().start_origin;
  struct Case {
    const char* name;
    std::function<void(MemoryWindow&)> settle;  // null: only time passes
  } cases[] = {
      {"hello",
       [](MemoryWindow& main) {
         main.PostFromPage(
             R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})");
       }},
      {"load failed", [&](MemoryWindow& main) { main.FailLoad(site + "/", "refused"); }},
      {"offline page", [](MemoryWindow& main) { main.CommitPage(windows::OfflineUrl("/")); }},
      {"wait ended", nullptr},
  };
  // Each case is a restart on the same folder, with new windows and a wait that begins anew.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    BootStarted();
    auto main = mem->Get("main");
    ASSERT_NE(main, nullptr);
    // The main window loads at once, while the popups made beside it are held back until it has
    // settled.
    EXPECT_FALSE(main->HoldsPage());
    std::vector<std::shared_ptr<MemoryWindow>> popups;
    for (const char* name : {"tip", "update", "menu"}) {
      auto w = mem->Get(name);
      ASSERT_NE(w, nullptr) << name;
      EXPECT_TRUE(w->HoldsPage()) << name;
      popups.push_back(std::move(w));
    }
    // Stops one millisecond short of the limit, so a release in the first three cases comes from
    // the page's event and not from the time. In the last case that final millisecond is what ends
    // the wait.
    clock.Advance(kPageHoldLimit - std::chrono::milliseconds(1));
    tasks.Drain();
    if (c.settle) {
      EXPECT_FALSE(app->arePagesReleased());
      c.settle(*main);
      // Both queues are drained, since the release may pass through tasks as well as UI work.
      tasks.Drain();
      mem->DrainUi();
    } else {
      EXPECT_FALSE(app->arePagesReleased());
      clock.Advance(std::chrono::milliseconds(1));
      tasks.Drain();
    }
    EXPECT_TRUE(app->arePagesReleased());
    for (auto& w : popups) EXPECT_FALSE(w->HoldsPage()) << w->name();
  }
}

TEST_F(AppTest, ClosingTheMainWindowTipsOnceThatTheShellStaysInTheTray) {
  BootStarted();
  auto tip = mem->Get("tip");
  auto main = mem->Get("main");
  auto menu = mem->Get("menu");
  ASSERT_NE(tip, nullptr);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(menu, nullptr);
  // Made in start-up's order, hidden until they have something to show.
  EXPECT_LT(tip->Handle(), main->Handle());
  EXPECT_LT(main->Handle(), menu->Handle());
  EXPECT_FALSE(tip->IsVisible());
  EXPECT_FALSE(menu->IsVisible());

  // The tip page must report ready before it can be sent anything to draw.
  tip->PostFromPage(R"({"type":"ready"})");
  tasks.Drain();
  main->Close();
  tasks.Drain();
  // Close is turned into hiding: the window object lives on, so the tray can bring it back.
  EXPECT_FALSE(main->IsClosed());
  EXPECT_FALSE(main->IsVisible());
  std::string scripts;
  for (auto& s : tip->TakeScripts()) scripts += s;
  EXPECT_NE(
      scripts.find(R"("type":"render","seq":1,"theme":"","title":"青柚盒还在托盘里","body":"")"),
      std::string::npos)
      << scripts;
  EXPECT_NE(SettingsText().find(R"("has_seen_close_tip": true)"), std::string::npos)
      << SettingsText();

  // The popup's handshake: the page answers render 1 with its size, and then says it has been
  // placed. Both carry the render's number, and the window is visible after them.
  tip->PostFromPage(R"({"type":"measured","seq":1,"width":220,"height":45})");
  tip->PostFromPage(R"({"type":"placed","seq":1})");
  tasks.Drain();
  EXPECT_TRUE(tip->IsVisible());
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(tip->IsVisible());
  // Empties the record, so that anything found after the next close was sent by that close.
  tip->TakeScripts();

  // Seen once: the next close goes to the tray without a word.
  main->Show();
  main->Close();
  tasks.Drain();
  EXPECT_TRUE(tip->TakeScripts().empty());
}

}  // namespace
}  // namespace cvl::app::testing
