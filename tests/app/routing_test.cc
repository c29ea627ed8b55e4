/*
 * Drives the whole application against in-memory windows and fake desktop services. A test posts
 * the message a page would send, drains the task queue so the shell handles it, then reads the
 * reply from the scripts pushed into that window and checks what the fakes, the log and the
 * settings file recorded. Start is itself a queued task, so tests that boot without draining see
 * the time before the gate opens. A page must say hello before its commands count. The last test
 * needs no application: it feeds status changes straight to the planning function.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "bridge/protocol/commands.h"

namespace cvl::app::testing {
namespace {

// The same id goes into each hello here, whichever window sends it.
constexpr const char* kPage = "aaaaaaaaaaaaaaaaaaaaaa";

// Page does the handshake as message 1 and Send posts as message 2. Send keeps using 2 however
// often it is called on one page, so these tests rely on the bridge accepting a repeated number.
class RoutingTest : public AppTest {
 protected:
  // A verified bridge page in `name`.
  std::shared_ptr<MemoryWindow> Page(const std::string& name) {
    auto w = mem->Get(name);  // the main window is the application's own
    // Looking first and creating second matters for windows the application opened itself, such as
    // extra-1 after window.open: the handshake then happens in that very window.
    if (!w) w = Window(name);
    w->PostFromPage(Env(1, "hello", std::string(R"({"page_id":")") + kPage + "\"}"));
    tasks.Drain();
    // Drops the reply to hello, so the next Send returns only what came after the handshake.
    w->TakeScripts();
    return w;
  }
  // Posts one command and returns the scripts it caused.
  std::string Send(const std::shared_ptr<MemoryWindow>& w, const std::string& cmd,
                   const std::string& args = "") {
    w->PostFromPage(Env(2, cmd, args));
    // Posting only queues the work. Without this drain the command would not have run yet and the
    // returned text would be empty.
    tasks.Drain();
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
};

// Takes the application's real handlers and builds the command table from them. With hello and bye
// filled by stubs, an error from the table points to a command the application left unbound.
TEST_F(RoutingTest, EveryHandlerRowIsBound) {
  BootStarted();
  auto h = app->handlers();
  // The bridge fills these two itself; the table refuses any other empty slot.
  h.hello = [](const std::string&,
               const bridge::protocol::HelloArgs&) -> Result<bridge::protocol::Body> {
    // The stub's result is not looked at; it is enough that the slot is not empty.
    return bridge::protocol::Body::Null();
  };
  h.bye = [](const std::string&,
             const bridge::protocol::NoArgs&) -> Result<bridge::protocol::Body> {
    return bridge::protocol::Body::Null();
  };
  auto table = bridge::protocol::NewCommandTable(h);
  ASSERT_TRUE(table.ok()) << table.error().text();
  // The size is pinned, so adding or removing a command means changing this number as well.
  EXPECT_EQ(table->commands().size(), 24u);
}

TEST_F(RoutingTest, PageMessagesBeforeTheGateWaitThenReachTheBridge) {
  // Boot without a drain leaves start in the queue, so the hello below is posted while the gate is
  // still shut. BootStarted would skip the case this test is about.
  ASSERT_TRUE(Boot().ok());
  auto w = Window("extra-1");
  w->PostFromPage(Env(1, "hello", std::string(R"({"page_id":")") + kPage + "\"}"));
  // The host's task for the message runs, but the message waits at the gate.
  tasks.Drain();
  EXPECT_TRUE(app->isStarted());  // start was queued first and opened the gate
  auto scripts = w->Scripts();
  // Exactly one script: the message held at the gate was neither lost nor delivered twice.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("type":"reply")"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find(R"("success":true)"), std::string::npos) << scripts[0];
}

TEST_F(RoutingTest, ShellPopupsAndTheOfflinePageDoNotReachTheBridge) {
  BootStarted();
  // This is a hello the bridge would answer in an ordinary window, so a window without scripts
  // shows that the message was taken out before the bridge.
  std::string hello = Env(1, "hello", std::string(R"({"page_id":")") + kPage + "\"}");
  // A site page in a window named like a popup is no popup page: the popup drops it.
  const struct {
    const char* name;
    const char* dropped;
  } popups[] = {
      {"menu", "level=WARN msg=菜单窗口收到不是菜单页发的消息，已丢弃 bytes="},
      {"tip", "level=WARN msg=提示窗口收到不是提示页发的消息，已丢弃 bytes="},
  };
  for (const auto& p : popups) {
    auto w = Window(p.name);
    w->PostFromPage(hello);
    tasks.Drain();
    EXPECT_TRUE(w->Scripts().empty()) << p.name;
    EXPECT_EQ(Count(LogText(), p.dropped), 1) << LogText();
  }
  // The update dialog judges its messages itself.
  auto update = Window("update");
  update->PostFromPage(hello);
  tasks.Drain();
  EXPECT_TRUE(update->Scripts().empty());
  // The dialog gets the text exactly as it was posted, with nothing parsed or removed on the way.
  EXPECT_EQ(dialog->received(), (std::vector<std::string>{hello}));

  auto main = mem->Get("main");
  ASSERT_NE(main, nullptr);
  // Empties the main window's scripts, so that the check after the next message sees only what
  // that message caused.
  main->TakeScripts();
  std::string offline = "cvl-asset://app/offline.html?to=%2Flife%2F";
  main->PostFromPage(hello, host::memory::PageOrigin(offline));
  tasks.Drain();
  EXPECT_TRUE(main->Scripts().empty());
  EXPECT_EQ(Count(LogText(), "msg=本机兜底页发来认不出的消息，已丢弃 bytes="), 1) << LogText();
  // The offline page sends bare words rather than the JSON envelope. A known word acts on the
  // window, while the hello above counted as unrecognised.
  main->PostFromPage("window.minimise", host::memory::PageOrigin(offline));
  tasks.Drain();
  EXPECT_TRUE(main->IsMinimised());

  // Only the frame is the offline page: not the shell's own page, so the bridge
  // judges (and rejects) it.
  main->PostFromPage(hello, host::memory::FrameOrigin(offline, "https://evil.example"));
  tasks.Drain();
  EXPECT_EQ(Count(LogText(), "msg=本机兜底页发来认不出的消息"), 1);
  EXPECT_NE(Count(LogText(), "桥接丢弃消息"), 0) << LogText();
  // The check above only asks for at least one rejection, so the count is kept here and the next
  // step is measured as one more than it.
  int refused = Count(LogText(), "桥接丢弃消息");

  // An extra window showing the offline page is no main window: the bridge gets it.
  auto extra = Window("extra-1");
  // The same kind of bare word that worked in the main window is no envelope to the bridge, so it
  // is rejected and the window stays open.
  extra->PostFromPage("window.close", host::memory::PageOrigin(offline));
  tasks.Drain();
  EXPECT_FALSE(extra->IsClosed());
  EXPECT_EQ(Count(LogText(), "msg=本机兜底页发来认不出的消息"), 1);
  EXPECT_EQ(Count(LogText(), "桥接丢弃消息"), refused + 1) << LogText();
}

TEST_F(RoutingTest, SettingsChangeEndToEnd) {
  BootStarted();
  auto w = Page("main");
  // Two fields are changed, but the reply carries the full settings along with the state of the
  // shortcut, so the page need not merge anything itself.
  std::string out =
      Send(w, "settings.change", R"({"close_main_action":"quit","is_edge_autohide":false})");
  EXPECT_NE(out.find(R"("success":true)"), std::string::npos) << out;
  EXPECT_NE(
      out.find(
          R"("body":{"settings":{"is_ball_visible":true,"is_edge_autohide":false,"hotkey":"Ctrl+Alt+J","close_main_action":"quit","has_seen_first_run_tip":false,"is_autostart":true},"hotkey_status":"registered"})"),
      std::string::npos)
      << out;
  EXPECT_NE(SettingsText().find(R"("close_main_action": "quit")"), std::string::npos);
  EXPECT_NE(SettingsText().find(R"("is_edge_autohide": false)"), std::string::npos);

  // The saved change reaches the pages as a state publication within 100 ms.
  clock.Advance(std::chrono::milliseconds(100));
  // Send has already taken the reply, so what is left in the window now is the publication. It
  // waits on the test's clock and would not appear without the advance above.
  std::string state;
  for (auto& s : w->TakeScripts()) state += s;
  EXPECT_NE(state.find(R"("name":"state")"), std::string::npos) << state;

  // The ball follows its visibility setting.
  Send(w, "settings.change", R"({"is_ball_visible":false})");
  Send(w, "settings.change", R"({"is_ball_visible":true})");
  // The ball starts out visible, so false and then true are two real changes and give one call
  // each, in that order.
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{"Conceal setting", "Reveal setting"}));
}

TEST_F(RoutingTest, SettingsChangeSwitchesAutostartAndTheSnapshotReadsItLive) {
  BootStarted();
  auto w = Page("main");
  std::string out = Send(w, "settings.change", R"({"is_autostart":false})");
  EXPECT_NE(out.find(R"("is_autostart":false)"), std::string::npos) << out;
  EXPECT_FALSE(mem->fake_services().autostart.Current().has_value());
  // The switch lives with the desktop's autostart service, not in the file, so that there is no
  // second copy that could disagree with it.
  EXPECT_EQ(SettingsText().find("autostart"), std::string::npos) << "not kept in the settings";

  out = Send(w, "settings.change", R"({"is_autostart":true})");
  EXPECT_NE(out.find(R"("is_autostart":true)"), std::string::npos) << out;
  // Switched off in the desktop's own settings: the next snapshot says so.
  mem->fake_services().autostart.SetUserDisabled(true);
  EXPECT_FALSE(app->status()->SnapshotFor("main").settings.is_autostart);
  // A switch that cannot be read counts as off, with the Part's Warn.
  mem->fake_services().autostart.FailWith("读不了");
  EXPECT_FALSE(app->status()->SnapshotFor("main").settings.is_autostart);
  EXPECT_EQ(Count(LogText(), "msg=读开机自启状态失败，快照里按没开 error=读不了"), 1) << LogText();
}

TEST_F(RoutingTest, SettingsChangeWithAutostartFailsAndChangesNothing) {
  BootStarted();
  // From here on the autostart service refuses, while the other field in the request below would
  // be fine on its own.
  mem->fake_services().autostart.FailWith("自启目录不让写");
  auto w = Page("extra-3");
  std::string before = SettingsText();
  std::string out =
      Send(w, "settings.change", R"({"is_autostart":true,"close_main_action":"quit"})");
  EXPECT_NE(out.find(R"("success":false,"code":70103,"msg":"开机自启没改成")"), std::string::npos)
      << out;
  // Comparing the whole file shows that close_main_action was not saved either: one failing field
  // holds back the entire change.
  EXPECT_EQ(SettingsText(), before);
  EXPECT_EQ(Count(LogText(), "msg=改开机自启失败 error=自启目录不让写"), 1) << LogText();
}

TEST_F(RoutingTest, TheShortcutIsRegisteredAtStartAndReplacedBySettings) {
  ASSERT_TRUE(Boot().ok());
  // Makes this combination count as held by someone else, so that asking for it later fails as
  // occupied.
  mem->fake_services().shortcuts.Take("Ctrl+Alt+K");
  tasks.Drain();
  // Both queues have to run before the default shortcut is checked: the first runs start, the
  // second the work left for the UI thread.
  mem->DrainUi();
  auto& keys = mem->fake_services().shortcuts;
  EXPECT_EQ(keys.Registered(), (std::vector<std::string>{"Ctrl+Alt+J"}));
  auto w = Page("main");

  std::string out = Send(w, "settings.change", R"({"hotkey":"Ctrl+Alt+K"})");
  EXPECT_NE(out.find(R"("success":false,"code":70103,"msg":"这组键被占用")"), std::string::npos)
      << out;
  // A refused combination must cost the user nothing: the old one is still registered and still
  // the one in the settings.
  EXPECT_EQ(keys.Registered(), (std::vector<std::string>{"Ctrl+Alt+J"}));
  EXPECT_EQ(app->store()->Snapshot().hotkey, "Ctrl+Alt+J");

  out = Send(w, "settings.change", R"({"hotkey":"Ctrl+Shift+F5"})");
  EXPECT_NE(out.find(R"("hotkey":"Ctrl+Shift+F5")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("hotkey_status":"registered")"), std::string::npos) << out;
  // The list holds the new combination alone, so the old one was released and not merely joined by
  // another.
  EXPECT_EQ(keys.Registered(), (std::vector<std::string>{"Ctrl+Shift+F5"}));

  // A press shows the main window while the ball is not ready.
  app->mainWindow()->window()->Hide();
  ASSERT_TRUE(keys.Press("Ctrl+Shift+F5", 9));
  tasks.Drain();
  EXPECT_TRUE(mem->Get("main")->IsVisible());
}

TEST_F(RoutingTest, SettingsNotSavedIsReported) {
  BootStarted();
  auto w = Page("main");
  std::filesystem::remove(SettingsPath());
  // A directory with something inside now stands where the file belongs. A file can neither be
  // written there nor renamed over it, so saving fails even for a user whom file permissions would
  // not stop.
  std::filesystem::create_directories(SettingsPath() + "/blocker");  // not replaceable
  std::string out = Send(w, "settings.change", R"({"hotkey":"Ctrl+Alt+K"})");
  EXPECT_NE(out.find(R"("code":70103,"msg":"设置没存上")"), std::string::npos) << out;
  EXPECT_EQ(Count(LogText(), "msg=设置没写进文件"), 1);
  EXPECT_EQ(app->store()->Snapshot().hotkey, "Ctrl+Alt+J");
  // The shortcut that works is still the one the settings name.
  EXPECT_EQ(mem->fake_services().shortcuts.Registered(), (std::vector<std::string>{"Ctrl+Alt+J"}));
}

TEST_F(RoutingTest, TipDismissBrowserOpenAndWindowButtons) {
  BootStarted();
  auto ball = Page("ball");
  EXPECT_NE(Send(ball, "tip.dismiss", R"({"tip":"first_run"})").find(R"("success":true)"),
            std::string::npos);
  EXPECT_NE(SettingsText().find(R"("has_seen_first_run_tip": true)"), std::string::npos);

  EXPECT_NE(
      Send(ball, "browser.open", R"({"url":"https://example.com/a"})").find(R"("success":true)"),
      std::string::npos);
  EXPECT_EQ(mem->OpenedUrls(), (std::vector<std::string>{"https://example.com/a"}));

  auto extra = Page("extra-4");
  EXPECT_NE(Send(extra, "window.minimise").find(R"("success":true)"), std::string::npos);
  EXPECT_TRUE(extra->IsMinimised());
  EXPECT_NE(Send(extra, "window.toggle_maximise").find(R"("success":true)"), std::string::npos);
  EXPECT_TRUE(extra->IsMaximised());
  // The sender's window closed before its command ran.
  mem->Get("extra-4")->Close();
  // A closed window cannot post, so the handler is called directly with the name of the window
  // that is gone, as happens when a command is still queued while its window closes.
  auto closed = app->handlers().window_close("extra-4", {});
  ASSERT_FALSE(closed.ok());
  // Checked with ASSERT because the lines below dereference it.
  ASSERT_NE(closed.error().failure(), nullptr);
  EXPECT_EQ(closed.error().failure()->code, 70103);
  EXPECT_EQ(closed.error().failure()->msg, "窗口已经关了");
}

TEST_F(RoutingTest, CommandsOfAComponentThatDidNotStartAnswerWithItsStartError) {
  // The ball's window and the update manager failed to start; this build has no
  // quick-entry window at all.
  editPorts = [](Ports& p) {
    p.ball = [](const PortContext&) -> Result<std::shared_ptr<windows::BallPort>> {
      return Error("窗口建不起来：没有显示器");
    };
    // A missing factory is a second way for a component to be absent. It gets its own reason,
    // where the other two pass on the error their factory returned.
    p.quick = nullptr;
    p.updates = [](const PortContext&) -> Result<std::shared_ptr<updates::UpdatesPort>> {
      return Error("更新源地址不对");
    };
  };
  BootStarted();
  auto main = Page("main");
  // The ball itself failed, yet a window of that name can still send its commands, and they must
  // be answered with the reason rather than dropped.
  auto ball = Page("ball");
  struct Case {
    std::shared_ptr<MemoryWindow> w;
    const char* cmd;
    const char* args;
    const char* msg;
  } cases[] = {
      {ball, "quick.show", R"({"anchor":"ball"})", "快捷框没建起来：这一版没有带上它"},
      {ball, "ball.status", R"({"mode":"signed_out"})", "球窗口没建起来：窗口建不起来：没有显示器"},
      {ball, "ball.pet", R"({"is_on":false})", "球窗口没建起来：窗口建不起来：没有显示器"},
      {main, "update.check", "", "自动更新没建起来：更新源地址不对"},
      {main, "update.install", "", "自动更新没建起来：更新源地址不对"},
  };
  for (const auto& c : cases) {
    std::string out = Send(c.w, c.cmd, c.args);
    // The message joins the component's text and the cause, as in 自动更新没建起来 followed by 更新源地址不对.
    // The closing quote in the pattern makes sure nothing comes after it.
    EXPECT_NE(out.find(std::string(R"("success":false,"code":70103,"msg":")") + c.msg + "\""),
              std::string::npos)
        << c.cmd << ": " << out;
  }
  // The cause is logged once, when the component failed, not with every answer.
  const std::string log = LogText();
  // Two ball commands and two update commands were answered above, yet each component has one line
  // in the log.
  EXPECT_EQ(Count(log, "msg=球窗口没建起来"), 1) << log;
  EXPECT_EQ(Count(log, "msg=快捷框没建起来"), 1) << log;
  EXPECT_EQ(Count(log, "msg=自动更新没建起来"), 1) << log;
}

TEST_F(RoutingTest, BallCommandsReachTheBall) {
  BootStarted();
  auto page = Page("ball");
  auto quickPage = Page("quick");
  struct Case {
    std::shared_ptr<MemoryWindow> w;
    const char* cmd;
    const char* args;
    const char* call;
  } cases[] = {
      {page, "ball.surface",
       R"({"width":80,"height":120,"hits":[{"shape":"circle","x":40,"y":60,"r":28}]})",
       "SetSurface 80x120 1"},
      {page, "ball.menu", R"({"actions":[]})", "OpenMenu 0"},
      {page, "ball.pet", R"({"is_on":true,"has_panel":false,"is_motion_reduced":false})",
       "ApplyPet on"},
      {quickPage, "bubble.show", R"({"text":"记好了"})", "ShowBubbleAt 记好了"},
  };
  // The sender and the target may differ: bubble.show comes from the quick entry's page and still
  // ends up as a call on the ball.
  for (const auto& c : cases) {
    std::string out = Send(c.w, c.cmd, c.args);
    EXPECT_NE(out.find(R"("success":true)"), std::string::npos) << c.cmd << ": " << out;
    EXPECT_EQ(ball->count(c.call), 1) << c.cmd;
  }
  // The page's own rules stand before the ball: too many shapes never reach it.
  std::string out =
      Send(page, "ball.surface",
           R"({"width":80,"height":120,"hits":[)"
           R"({"shape":"circle","x":40,"y":60,"r":1},{"shape":"circle","x":40,"y":60,"r":1},)"
           R"({"shape":"circle","x":40,"y":60,"r":1},{"shape":"circle","x":40,"y":60,"r":1},)"
           R"({"shape":"circle","x":40,"y":60,"r":1}]})");
  EXPECT_NE(out.find(R"("code":70102)"), std::string::npos) << out;
  // The number at the end of a SetSurface call is the count of shapes. One shape passed above;
  // five are refused with 70102 and leave no call behind.
  EXPECT_EQ(ball->count("SetSurface 80x120 5"), 0);
}

TEST_F(RoutingTest, MainWindowCommandsReachTheMainWindow) {
  BootStarted();
  auto main = Page("main");
  EXPECT_NE(Send(main, "title.set", R"({"title":"账本\u0007 · 青柚盒"})").find(R"("success":true)"),
            std::string::npos);
  // The JSON escape decodes to a bell character. Only that character is taken out; the space after
  // it stays.
  EXPECT_EQ(main->Title(), "账本 · 青柚盒");  // control characters are gone

  EXPECT_NE(Send(main, "page.state", R"({"has_unsaved":true,"path":"/life/notes"})")
                .find(R"("success":true)"),
            std::string::npos);
  auto state = app->mainWindow()->PageState();
  EXPECT_TRUE(state.has_unsaved);
  EXPECT_EQ(state.path, "/life/notes");

  // From the ball: the verified main page is told where to go and moves itself.
  auto ball = Page("ball");
  // Kept for comparison: the page has just reported unsaved work, and a changed address would mean
  // the shell had loaded another page over it.
  std::string url = main->Url();
  EXPECT_NE(Send(ball, "main.open", R"({"path":"/life/"})").find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(quick->calls(), (std::vector<std::string>{"CollapseForHandoff"}));
  std::string events;
  for (auto& s : main->TakeScripts()) events += s;
  EXPECT_NE(events.find(R"("name":"navigate","body":{"path":"/life/"})"), std::string::npos)
      << events;
  EXPECT_EQ(main->Url(), url);

  // The page's own close button sends it to the tray; the application runs on.
  EXPECT_NE(Send(main, "window.close").find(R"("success":true)"), std::string::npos);
  EXPECT_FALSE(main->IsVisible());
  EXPECT_FALSE(main->IsClosed());
  EXPECT_FALSE(mem->IsShuttingDown());
}

TEST_F(RoutingTest, WindowOpenMakesExtraWindowsThatReportTitleAndState) {
  BootStarted();
  auto main = Page("main");
  EXPECT_NE(Send(main, "window.open", R"({"path":"/life/notes"})").find(R"("success":true)"),
            std::string::npos);
  auto extra = mem->Get("extra-1");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->Url(), profile::Current().start_origin + "/life/notes");
  EXPECT_TRUE(extra->IsVisible());
  // Being visible is not enough; the new window must also have come to the front.
  EXPECT_EQ(mem->fake_desktop().ForegroundWindow(), extra->Handle());

  auto page = Page("extra-1");
  EXPECT_NE(Send(page, "window.open", R"({"path":"/life/"})").find(R"("success":true)"),
            std::string::npos);
  EXPECT_NE(mem->Get("extra-2"), nullptr);
  EXPECT_NE(Send(page, "title.set", R"({"title":"笔记"})").find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(extra->Title(), "笔记");
  EXPECT_NE(Send(page, "page.state", R"({"has_unsaved":true,"path":"/life/notes"})")
                .find(R"("success":true)"),
            std::string::npos);
  // Unsaved work is tracked apart for the extra windows and the main one, so a report from extra-1
  // must not mark the main window.
  EXPECT_TRUE(app->extraWindows()->HasUnsaved());
  EXPECT_FALSE(app->mainWindow()->PageState().has_unsaved);
}

TEST_F(RoutingTest, QuickEntryCommandsAndTheShortcutReachTheQuickEntryWindow) {
  BootStarted();
  auto ball = Page("ball");
  auto q = Page("quick");
  auto ok = [](const std::string& out) {
    return out.find(R"("success":true)") != std::string::npos;
  };
  EXPECT_TRUE(ok(Send(ball, "quick.show", R"({"anchor":"last"})")));
  EXPECT_TRUE(ok(Send(q, "quick.hide", R"({"reason":"saved"})")));
  EXPECT_TRUE(ok(Send(q, "quick.hide", R"({"reason":"handoff"})")));
  EXPECT_TRUE(ok(Send(q, "quick.held", R"({"is_held":true})")));
  EXPECT_TRUE(ok(Send(q, "quick.resize", R"({"width":600,"height":200})")));
  // A width of 319 is refused before it reaches the quick entry, which is why the list of calls
  // below has no Resize 319x200.
  EXPECT_FALSE(ok(Send(q, "quick.resize", R"({"width":319,"height":200})")));
  EXPECT_TRUE(ok(Send(
      q, "quick.resize",
      R"({"width":420,"height":200,"card":{"shape":"rect","x":14,"y":14,"width":392,"height":172,"r":16}})")));
  // The reason decides how it hides: saved gives "Hide return", handoff a plain "Hide".
  EXPECT_EQ(quick->calls(),
            (std::vector<std::string>{"Summon last", "Hide return", "Hide", "SetHeld on",
                                      "Resize 600x200", "Resize 420x200 card 392x172"}));

  // The shortcut opens the main window until the ball is ready, then the quick entry
  // at the pointer, with the key press's time for the window manager.
  mem->Get("main")->Hide();
  app->quickEntry(77);
  EXPECT_TRUE(mem->Get("main")->IsVisible());
  bridge::protocol::BallStatusArgs ready;
  ready.mode = "ready";
  // The local variable ball is the page's window and hides the fixture's fake of the same name,
  // hence this->. Setting the status on the fake directly also bypasses the ball.status command
  // and its side effects.
  this->ball->ApplyStatus(ready);
  app->quickEntry(78);
  EXPECT_EQ(quick->calls().back(), "Summon cursor @78");
}

TEST_F(RoutingTest, BallStatusGoesToTheBallAndItsChangesToThemesAndQuickEntry) {
  BootStarted();
  auto ball_page = Page("ball");
  auto main = mem->Get("main");
  auto ok = [&](const std::string& args) {
    std::string out = Send(ball_page, "ball.status", args);
    EXPECT_NE(out.find(R"("success":true)"), std::string::npos) << args << ": " << out;
  };
  auto status = [](const char* mode, const char* theme) {
    return std::string(R"({"mode":")") + mode +
           R"(","action_name":"记账","due_tasks":3,"due_soon":1,"theme":")" + theme + "\"}";
  };
  ok(status("ready", "night"));
  EXPECT_EQ(ball->Report().mode, "ready");
  EXPECT_EQ(ball->Report().due_tasks, 3);
  EXPECT_EQ(main->Background(), (host::Rgba{26, 22, 19, 255}));
  EXPECT_EQ(quick->calls(), (std::vector<std::string>{"Preload"}));
  // The popups follow: the next tip is drawn in the night theme, and so is the dialog.
  EXPECT_EQ(dialog->theme(), "night");
  auto tip = mem->Get("tip");
  tip->PostFromPage(R"({"type":"ready"})");
  tasks.Drain();
  app->tipWindow()->ShowTip("悬浮球已隐藏，可从托盘叫回");
  tasks.Drain();
  std::string tipScripts;
  for (auto& s : tip->TakeScripts()) tipScripts += s;
  EXPECT_NE(tipScripts.find(R"("type":"render","seq":1,"theme":"night")"), std::string::npos)
      << tipScripts;

  // From "ready" in the cozy theme to signed out: no theme any more, and the quick
  // entry starts again, once.
  ok(status("ready", "cozy"));
  // A marker colour that no theme uses here. If it is gone after the next status, the shell really
  // set the background again.
  main->SetBackgroundColour({1, 2, 3, 255});
  ok(R"({"mode":"signed_out"})");
  EXPECT_EQ(main->Background(), (host::Rgba{247, 240, 232, 255}));
  ok(R"({"mode":"signed_out"})");
  // Preload comes twice because the quick entry is prepared anew when the theme goes from night to
  // cozy, though the mode stays ready. The second signed_out changes nothing and adds no call.
  EXPECT_EQ(quick->calls(), (std::vector<std::string>{"Preload", "Preload", "ReloadSignedOut"}));
  EXPECT_EQ(ball->applied(), 4);
  EXPECT_EQ(ball->Report().mode, "signed_out");

  // A theme that stays is not set again.
  ok(status("ready", "cozy"));
  main->SetBackgroundColour({1, 2, 3, 255});
  ok(status("readonly", "cozy"));
  // The mode went from ready to readonly but the theme stayed cozy, so the marker colour survives.
  EXPECT_EQ(main->Background(), (host::Rgba{1, 2, 3, 255}));
}

TEST_F(RoutingTest, NotifyShowReachesTheDesktopSixTimesAMinute) {
  BootStarted();
  auto ball_page = Page("ball");
  for (int i = 0; i < 6; ++i) {
    std::string out =
        Send(ball_page, "notify.show",
             R"({"key":"task-)" + std::to_string(i) +
                 R"(","title":"到点了","body":"<b>交周报</b>","path":"/life/tasks"})");
    EXPECT_NE(out.find(R"("success":true)"), std::string::npos) << out;
  }
  std::string out = Send(ball_page, "notify.show",
                         R"({"key":"task-6","title":"到点了","body":"","path":"/life/tasks"})");
  EXPECT_NE(out.find(R"("success":false,"code":70104,"msg":"通知太频繁，稍后再弹")"),
            std::string::npos)
      << out;
  auto sent = mem->fake_services().notifications.Sent();
  // Six and not seven: the refused notification did not reach the service.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].body, "<b>交周报</b>")
      << "plain text to the service, which must not read markup";

  // A minute later there is room again. The next failure carries 70103 from the service instead of
  // 70104, which shows that the request got past the limit.
  clock.Advance(std::chrono::seconds(60));
  mem->fake_services().notifications.FailSend("没有通知服务");
  out = Send(ball_page, "notify.show",
             R"({"key":"task-7","title":"到点了","body":"","path":"/life/tasks"})");
  EXPECT_NE(out.find(R"("success":false,"code":70103,"msg":"弹系统通知：没有通知服务")"),
            std::string::npos)
      << out;
}

TEST_F(RoutingTest, AClickOnANotificationBeforeTheGateOpensItsPageAfterIt) {
  ASSERT_TRUE(Boot().ok());
  auto& service = mem->fake_services().notifications;
  ASSERT_TRUE(app->notifier()->Show("task-1", "到点了", "", "/life/tasks?id=1").ok());
  // Show accepts the path as it is; the rule for site paths is applied when the notification is
  // clicked.
  ASSERT_TRUE(app->notifier()->Show("bad", "到点了", "", "/life/../admin").ok());
  ASSERT_TRUE(service.Click("task-1"));
  ASSERT_TRUE(service.Click("bad"));
  EXPECT_EQ(mem->Get("main"), nullptr) << "start has not run";
  // Start runs first and creates the main window, then the waiting clicks are handled.
  tasks.Drain();
  mem->DrainUi();
  EXPECT_EQ(mem->Get("main")->Url(), profile::Current().start_origin + "/life/tasks?id=1");
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{R"(Emit notify.clicked {"key":"task-1"})"}))
      << "the path that fails the site-path rule opens nothing";
}

TEST_F(RoutingTest, NotificationClickOpensThePathThenTellsTheBall) {
  ASSERT_TRUE(Boot().ok());
  app->openFromNotification("/life/notes", "k-1");
  // The ball is told only once the page can be opened, so nothing may reach it before the drain.
  EXPECT_TRUE(ball->calls().empty());  // waits for the gate
  tasks.Drain();
  EXPECT_EQ(mem->Get("main")->Url(), profile::Current().start_origin + "/life/notes");
  EXPECT_EQ(ball->calls(), (std::vector<std::string>{R"(Emit notify.clicked {"key":"k-1"})"}));
}

TEST(PlanBallStatusTest, ThemesQuickEntryAndShortcut) {
  // The arguments are the old mode and theme, then the new mode and theme. Here ready with cozy
  // becomes signed_out with none.
  auto p = PlanBallStatus("ready", "cozy", "signed_out", "");
  EXPECT_TRUE(p.theme_changed);
  EXPECT_TRUE(p.reload_quick_signed_out);
  EXPECT_FALSE(p.preload_quick);
  p = PlanBallStatus("signed_out", "", "signed_out", "");
  EXPECT_FALSE(p.theme_changed);
  EXPECT_FALSE(p.reload_quick_signed_out);
  // The shortcut follows the edges, not the state: entering no_personal_space releases it, staying
  // there does nothing, and leaving for ready registers it again.
  p = PlanBallStatus("ready", "cozy", "no_personal_space", "");
  EXPECT_TRUE(p.unregister_hotkey);
  EXPECT_FALSE(p.register_hotkey);
  p = PlanBallStatus("no_personal_space", "", "no_personal_space", "");
  EXPECT_FALSE(p.unregister_hotkey);
  p = PlanBallStatus("no_personal_space", "", "ready", "night");
  EXPECT_TRUE(p.register_hotkey);
  EXPECT_TRUE(p.preload_quick);
  EXPECT_TRUE(p.theme_changed);
}

}  // namespace
}  // namespace cvl::app::testing
