/*
 * Boots the application on a manual clock and task queue and follows update requests from pages,
 * direct calls and quitting. The first two tests script the update manager's answers and then read
 * the recorded intents, the dialog's records and the log. The last one runs the real manager
 * against the host's fake updater. Queued work runs only when a test drains the tasks or advances
 * the clock, so that comes before the checks on its results.
 */
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "bridge/protocol/message.h"

namespace cvl::app::testing {
namespace {

using namespace std::chrono_literals;

class UpdateAppTest : public AppTest {
 protected:
  // Brings the main window to the point where its commands are answered: a page on the start
  // origin, ready, with its hello handled. Scripts sent so far are dropped, so the next Send
  // returns only what follows it.
  std::shared_ptr<MemoryWindow> MainPage() {
    auto w = mem->Get("main");
    w->CommitPage(profile::Current().start_origin + "/");
    w->SetPageReady(true);
    w->PostFromPage(Env(1, "hello", R"({"page_id":"bbbbbbbbbbbbbbbbbbbbbb"})"));
    tasks.Drain();
    w->TakeScripts();
    return w;
  }
  // Posts one command and returns all scripts the window received for it, joined in order.
  std::string Send(const std::shared_ptr<MemoryWindow>& w, const std::string& cmd) {
    w->PostFromPage(Env(2, cmd));
    tasks.Drain();
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
};

TEST_F(UpdateAppTest, PageCommandsTheTrayAndQuitReachTheManager) {
  BootStarted();
  EXPECT_EQ(updates->starts, 1);
  auto main = MainPage();

  // The three scripted answers are for starting, for a check and for an install, in that order.
  updates->Script(Ok(), bridge::UpdateState{"downloading", "1.2.7", 42, "", 3}, Ok());
  std::string out = Send(main, "update.check");
  EXPECT_NE(
      out.find(
          R"("success":true,"code":0,"msg":"","body":{"phase":"downloading","version":"1.2.7","progress":42}})"),
      std::string::npos)
      << out;
  // The scripted state carries generation 3, so its absence here shows that the field is left out
  // of the reply.
  EXPECT_EQ(out.find("generation"), std::string::npos) << "never sent to pages";

  Error swapping = bridge::protocol::MakeFailure(bridge::protocol::kCodeInstalling, "正在换新版");
  updates->Script(Ok(), swapping, swapping);
  out = Send(main, "update.check");
  EXPECT_NE(out.find(R"("success":false,"code":70105,"msg":"正在换新版")"), std::string::npos)
      << out;
  out = Send(main, "update.install");
  EXPECT_NE(out.find(R"("code":70105)"), std::string::npos) << out;
  // One refused install leaves one log line; the refused check before it adds none with this text.
  EXPECT_EQ(Count(LogText(), "msg=这次没换新版 intent=foreground"), 1) << LogText();

  // What the tray will call.
  app->CheckUpdate();
  tasks.Drain();
  EXPECT_EQ(dialog->opens, 1);
  app->InstallUpdate();
  // One intent comes from the page's update.install, the other from the direct call.
  EXPECT_EQ(updates->intents(), (std::vector<std::string>{"foreground", "foreground"}));

  // Quitting asks for the install with "quit".
  updates->Script(Ok(), bridge::UpdateState{}, Ok());
  app->quit();
  tasks.Drain();
  EXPECT_EQ(updates->intents().back(), "quit");

  // The dialog's page messages and every publication reach the dialog.
  auto update = mem->Get("update");
  EXPECT_EQ(update, nullptr) << "the fake dialog makes no window";
  auto w = Window("update");
  w->PostFromPage(R"({"type":"ready"})");
  tasks.Drain();
  EXPECT_EQ(dialog->received(), (std::vector<std::string>{R"({"type":"ready"})"}));
  app->status()->Publish([](bridge::Status& s) { s.update.phase = "checking"; });
  clock.Advance(200ms);
  ASSERT_FALSE(dialog->refreshed().empty());
  EXPECT_EQ(dialog->refreshed().back().phase, "checking");
}

TEST_F(UpdateAppTest, AManagerThatCannotStartIsLoggedAndTheShellRunsOn) {
  // Set before booting, because the manager is started during the boot.
  onHost = [this](MemoryApplication&) {
    updates->Script(Error("程序目录不可写"), bridge::UpdateState{}, Ok());
  };
  BootStarted();
  EXPECT_EQ(
      Count(LogText(), "level=ERROR msg=自动更新没能启动，这次运行不查新版 error=程序目录不可写"),
      1)
      << LogText();
}

TEST_F(UpdateAppTest, QuitWithAReadyUpdateWritesTheIntentAndHandsOverToTheUpdater) {
  // Also read during the boot, so it precedes BootStarted.
  realUpdates = true;
  onHost = [](MemoryApplication& m) {
    m.fake_services().updater.SetCheck(std::optional<host::Release>(host::Release{"1.2.7"}));
  };
  BootStarted();
  ASSERT_NE(app->updates(), nullptr);
  ASSERT_NE(app->updateDialog(), nullptr);
  clock.Advance(60s);  // the first check
  tasks.Drain();
  auto& updater = mem->fake_services().updater;
  EXPECT_EQ(updater.Checks(), 1);
  EXPECT_EQ(updater.Downloads(), 1);
  // Two deadlines are recorded, matching the one check and the one download.
  EXPECT_EQ(updater.Deadlines(), (std::vector<Duration>{30s, 1h}));
  auto state = app->updates()->CheckNow();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->phase, "ready");

  app->quit();
  tasks.Drain();
  EXPECT_EQ(updater.Restarts(), 1);
  // The intent must be in the settings as well as handed over by the restart.
  EXPECT_NE(SettingsText().find(R"("intent": "quit")"), std::string::npos) << SettingsText();
  EXPECT_TRUE(mem->IsShuttingDown()) << "the updater ended the application";
}

}  // namespace
}  // namespace cvl::app::testing
