/*
 * Drives ShellStatus with a settings store in a temporary folder, a clock moved by hand and
 * windows held in memory, so no test waits for real time. Snapshots combine what the injected
 * readers return, the stored settings and the state edited through Publish. A snapshot shows an
 * edit at once, while pages hear of it through a Bridge only after the clock has advanced, and
 * only once their window has said hello.
 */
#include "bridge/status.h"

#include <gtest/gtest.h>

#include "support/handlers.h"
#include "support/origins.h"

#include <filesystem>

#include "host/memory/memory_host.h"

namespace cvl::bridge {
namespace {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

using test_support::kLifeOrigin;

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : log(sink, nullptr), app(host::AppOptions{}, tasks) {
    // The process id and test name keep tests that run in parallel out of each other's settings
    // file.
    dir = std::filesystem::temp_directory_path() /
          ("cvl-status-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    loaded = settings::SettingsStore::Load((dir / "settings.json").string());
  }
  ~StatusTest() override { std::filesystem::remove_all(dir); }

  // The result holds raw pointers to the fixture's store and log, so it must not outlive the
  // fixture. Locals of a test body meet this, as they are destroyed first.
  std::unique_ptr<ShellStatus> Make(
      ShellStatus::AutostartReader reader = [] { return Result<bool>(true); },
      ShellStatus::HostnameReader host = [] { return Result<std::string>("desk"); },
      bool autostart_launch = false, std::optional<settings::Relaunch> relaunch = std::nullopt) {
    return std::make_unique<ShellStatus>(loaded.store.get(), autostart_launch, relaunch,
                                         std::move(reader), clock, &log, std::move(host));
  }
  // The cast is unchecked and relies on MemoryApplication creating MemoryWindow objects.
  std::shared_ptr<MemoryWindow> Win(const std::string& name) {
    host::WindowOptions o;
    o.name = name;
    return std::static_pointer_cast<MemoryWindow>(app.CreateWindow(o).value());
  }
  // The hello comes from kLifeOrigin, the same origin the test gives to Bridge::New.
  void Hello(Bridge& b, const std::shared_ptr<MemoryWindow>& w) {
    b.Receive(w, R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})",
              host::memory::PageOrigin(kLifeOrigin));
  }

  std::filesystem::path dir;
  settings::Loaded loaded;
  // Declaration order matters here: sink must exist before log, and tasks before app, because the
  // constructor passes each to the next.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log;
  ManualClock clock;
  InlineExecutor tasks;
  MemoryApplication app;
};

TEST_F(StatusTest, FreshSnapshot) {
  auto st = Make();
  // Comparing the whole text also pins the member order and the absence of unset members such as
  // the ball's mode.
  EXPECT_EQ(
      ToBody(st->SnapshotFor("extra")).json,
      R"({"shell_version":"1.2.6","window":"extra","launch":"manual","computer_name":"desk",)"
      R"("settings":{"is_ball_visible":true,"is_edge_autohide":true,"hotkey":"Ctrl+Alt+J",)"
      R"("close_main_action":"tray","has_seen_first_run_tip":false,"is_autostart":true},)"
      R"("hotkey_status":"off","ball":{"side":"right","is_edge_hidden":false},"update":{"phase":"idle"}})");
  // A progress of 0 must still be written, so zero is not treated as unset.
  st->Publish([](Status& s) {
    s.ball.mode = "ready";
    s.update = {"downloading", "1.3.0", 0, "下载中"};
  });
  auto snap = ToBody(st->SnapshotFor("")).json;
  EXPECT_NE(snap.find(R"("ball":{"side":"right","is_edge_hidden":false,"mode":"ready"})"),
            std::string::npos);
  EXPECT_NE(
      snap.find(
          R"("update":{"phase":"downloading","version":"1.3.0","progress":0,"message":"下载中"})"),
      std::string::npos);
  // Assigning a fresh value drops the version, progress and message of the download, and the JSON
  // leaves them out again.
  st->Publish([](Status& s) {
    s.update = {"idle"};
    s.update.is_system_managed = true;
  });
  EXPECT_NE(ToBody(st->SnapshotFor(""))
                .json.find(R"("update":{"phase":"idle","is_system_managed":true})"),
            std::string::npos);
}

TEST_F(StatusTest, LaunchKinds) {
  EXPECT_EQ(Make(nullptr, nullptr, false)->launch(), "manual");
  EXPECT_EQ(Make(nullptr, nullptr, true)->launch(), "autostart");
  // With both given, the relaunch record outranks the autostart flag.
  EXPECT_EQ(Make(nullptr, nullptr, true, settings::Relaunch{"foreground", "/"})->launch(),
            "relaunch");
}

TEST_F(StatusTest, ComputerName) {
  auto long_name = Make(nullptr, [] { return Result<std::string>(std::string(70, 'h')); });
  // 70 characters are cut to 64.
  EXPECT_EQ(long_name->computerName(), std::string(64, 'h'));
  auto failing = Make(nullptr, [] { return Result<std::string>(Error("no name")); });
  EXPECT_EQ(failing->computerName(), "");
  auto lines = sink->Find("读电脑名失败，登录设备里只写「桌面版」");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=\"no name\""), std::string::npos);
}

// The failure is not remembered: two snapshots read twice and log two warnings.
TEST_F(StatusTest, FailingAutostartReadsAsOffAndWarnsEachTime) {
  auto st = Make([] { return Result<bool>(Error("gone")); });
  EXPECT_FALSE(st->SnapshotFor("main").settings.is_autostart);
  EXPECT_FALSE(st->SnapshotFor("main").settings.is_autostart);
  EXPECT_EQ(sink->Find("读开机自启状态失败，快照里按没开").size(), 2u);
}

TEST_F(StatusTest, PublicationsCoalesce) {
  auto st = Make();
  auto bridge = Bridge::New(kLifeOrigin, st.get(), test_support::AllBound(), &log).value();
  auto main = Win("main");
  auto ball = Win("ball");
  Hello(*bridge, main);
  // Discards what the hello itself produced, so that later scripts stem from publications alone.
  main->TakeScripts();
  std::vector<Snapshot> published;
  st->SetOnPublish([&](const Snapshot& s) { published.push_back(s); });

  st->Publish([](Status& s) { s.hotkey_status = "registered"; });
  clock.Advance(20ms);
  st->Publish([](Status& s) { s.ball.side = "left"; });
  clock.Advance(25ms);
  st->Publish([](Status& s) { s.ball.is_edge_hidden = true; });
  clock.Advance(54ms);
  // 20 + 25 + 54 = 99 ms since the first call. Had a later call restarted the wait, nothing would
  // arrive at 100 ms either.
  EXPECT_TRUE(main->Scripts().empty());
  clock.Advance(1ms);  // 100 ms after the first call
  auto scripts = main->TakeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("name":"state")"), std::string::npos);
  EXPECT_NE(scripts[0].find(
                R"("hotkey_status":"registered","ball":{"side":"left","is_edge_hidden":true})"),
            std::string::npos);
  EXPECT_TRUE(ball->Scripts().empty());  // never said hello
  ASSERT_EQ(published.size(), 1u);
  // The callback's snapshot belongs to no single window, hence the empty name.
  EXPECT_EQ(published[0].window, "");
  // Calls two and three leave no broadcast of their own behind.
  clock.Advance(1s);
  EXPECT_TRUE(main->Scripts().empty());

  st->Publish();  // the next change starts a new window
  clock.Advance(100ms);
  EXPECT_EQ(main->TakeScripts().size(), 1u);
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(StatusTest, SettingsChangesShowInSnapshots) {
  auto st = Make();
  // No Publish is needed: the snapshot takes the settings from the store when asked.
  ASSERT_TRUE(loaded.store
                  ->Change([](settings::Settings& s) {
                    s.hotkey = "Ctrl+F1";
                    s.has_seen_first_run_tip = true;
                  })
                  .ok());
  auto snap = st->SnapshotFor("ball");
  EXPECT_EQ(snap.settings.hotkey, "Ctrl+F1");
  EXPECT_TRUE(snap.settings.has_seen_first_run_tip);
}

}  // namespace
}  // namespace cvl::bridge
