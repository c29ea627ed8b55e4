// The in-memory services where they carry logic of their own: what a test scripts
// there must behave like a desktop would, or the components' tests prove nothing.
#include <gtest/gtest.h>

#include <thread>

#include "host/memory/memory_host.h"

namespace cvl::host::memory {
namespace {

// The order of the members matters: app is built on tasks, and fake and services are both taken
// from app. A test plays the desktop through fake and sees what a component would see through
// services. What is queued on tasks waits for Drain, so a test can look at the state before and
// after a callback.
class MemoryServicesTest : public ::testing::Test {
 protected:
  ManualExecutor tasks;
  MemoryApplication app{AppOptions{}, tasks};
  MemoryServices& fake = app.fake_services();
  Services services = app.services();
};

// The spelling is fixed, not just the set of keys: Ctrl+Alt+J passes while Alt+Ctrl+J does not,
// and Super is accepted where Win is refused. A key without a modifier passes; a modifier without
// a key does not.
TEST_F(MemoryServicesTest, AcceleratorsFollowTheHostForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Ctrl+Alt+J", true},  {"Alt+Super+K", true}, {"Ctrl+Shift+F5", true},
      {"J", true},           {"Alt+Ctrl+J", false}, {"Ctrl+Ctrl+J", false},
      {"Ctrl+Win+J", false}, {"Ctrl+Alt+", false},  {"Ctrl+Alt", false},
      {"", false},           {"+J", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryShortcuts::IsAccelerator(c.text), c.ok) << c.text;
}

TEST_F(MemoryServicesTest, ShortcutRegistrationFailsLikeADesktopAndPressesRunOnTasks) {
  std::vector<ShortcutPress> presses;
  std::thread::id ran_on;
  auto on_press = [&](const ShortcutPress& p) {
    presses.push_back(p);
    ran_on = std::this_thread::get_id();
  };
  // Take plays another program holding the keys, so the Register below fails although its text is
  // well formed.
  fake.shortcuts.Take("Ctrl+Alt+K");
  EXPECT_FALSE(services.shortcuts.Register("Ctrl+Alt+K", on_press).ok()) << "held elsewhere";
  EXPECT_FALSE(services.shortcuts.Register("Ctrl+Win+J", on_press).ok()) << "not the host form";
  ASSERT_TRUE(services.shortcuts.Register("Ctrl+Alt+J", on_press).ok());
  EXPECT_FALSE(services.shortcuts.Register("Ctrl+Alt+J", on_press).ok()) << "registered twice";
  EXPECT_FALSE(services.shortcuts.Unregister("Ctrl+Alt+L").ok()) << "never registered";

  EXPECT_TRUE(fake.shortcuts.Press("Ctrl+Alt+J", 777));
  // The refused Register left no binding behind, so this press finds nobody to call and queues
  // nothing.
  EXPECT_FALSE(fake.shortcuts.Press("Ctrl+Alt+K"));
  EXPECT_TRUE(presses.empty()) << "a press runs on a task, not inside the press";
  // Draining on a second thread tells the thread that runs tasks from the one that pressed. The
  // join comes before presses and ran_on are read, so they need no lock.
  std::thread t([&] { tasks.Drain(); });
  t.join();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].accelerator, "Ctrl+Alt+J");
  EXPECT_EQ(presses[0].user_time, 777u);
  EXPECT_NE(ran_on, std::this_thread::get_id());

  ASSERT_TRUE(services.shortcuts.Unregister("Ctrl+Alt+J").ok());
  EXPECT_FALSE(fake.shortcuts.Press("Ctrl+Alt+J"));
  // Ends the hold taken at the start; the same text and callback that were refused then are
  // accepted now.
  fake.shortcuts.Release("Ctrl+Alt+K");
  EXPECT_TRUE(services.shortcuts.Register("Ctrl+Alt+K", on_press).ok());
}

TEST_F(MemoryServicesTest, NotificationOfTheSameIdReplacesAndAClickHandsItsDataBack) {
  std::vector<NotificationClick> clicks;
  services.notifications.OnClick([&](const NotificationClick& c) { clicks.push_back(c); });
  ASSERT_TRUE(services.notifications.Send({"due:1", "待办", "写周报", {{"path", "/life/"}}}).ok());
  ASSERT_TRUE(services.notifications.Send({"due:2", "待办", "", {{"path", "/b"}}}).ok());
  // Sent keeps a history while Showing keeps one entry per id: the three accepted sends count 3 in
  // the first, but due:1 is replaced, which leaves 2 in the second. The send with an empty id is
  // refused and counts in neither.
  ASSERT_TRUE(services.notifications.Send({"due:1", "待办", "改了", {{"path", "/life/x"}}}).ok());
  EXPECT_FALSE(services.notifications.Send({"", "无标识", "", {}}).ok());
  EXPECT_EQ(fake.notifications.Sent().size(), 3u);
  auto showing = fake.notifications.Showing();
  ASSERT_EQ(showing.size(), 2u);
  EXPECT_EQ(showing[0].body, "改了");

  EXPECT_TRUE(fake.notifications.Click("due:1"));
  EXPECT_FALSE(fake.notifications.Click("due:1")) << "a clicked notification is gone";
  // A click that could not be read takes the same way as a good one, through tasks to the OnClick
  // callback, but with its error set. It therefore arrives second, after the click on due:1.
  fake.notifications.ClickFailed("读不出点击");
  EXPECT_TRUE(clicks.empty());
  tasks.Drain();
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].data.at("path"), "/life/x");
  EXPECT_TRUE(clicks[0].error.ok());
  EXPECT_FALSE(clicks[1].error.ok());
}

TEST_F(MemoryServicesTest, AutostartSwitchedOffByTheUserReadsOffUntilEnabledAgain) {
  EXPECT_FALSE(*services.autostart.IsEnabled());
  EXPECT_FALSE(services.autostart.Enable("com corvella", {"--autostart"}).ok());
  ASSERT_TRUE(services.autostart.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(*services.autostart.IsEnabled());
  // The user's switch outweighs the entry that Enable made: IsEnabled reads false without Disable
  // having been called, and a new Enable lifts the switch again.
  fake.autostart.SetUserDisabled(true);
  EXPECT_FALSE(*services.autostart.IsEnabled());
  ASSERT_TRUE(services.autostart.Enable("com.corvella.life", {"--autostart"}).ok());
  EXPECT_TRUE(*services.autostart.IsEnabled());
  ASSERT_TRUE(services.autostart.Disable().ok());
  EXPECT_FALSE(*services.autostart.IsEnabled());
  EXPECT_TRUE(services.autostart.Disable().ok()) << "nothing to remove is no error";
}

TEST_F(MemoryServicesTest, UpdaterEventsRunOnTheDownloadingThreadBeforeItReturns) {
  std::vector<std::string> seen;
  std::thread::id downloader;
  UpdaterConfig config;
  config.current_version = "1.2.6";
  // Compares with downloader on each progress step, so downloader has to be set before
  // DownloadAndInstall starts, on the thread that calls it.
  config.on_progress = [&](const UpdateProgress& p) {
    EXPECT_EQ(std::this_thread::get_id(), downloader);
    seen.push_back(std::to_string(p.written));
  };
  config.on_verifying = [&] { seen.push_back("verifying"); };
  EXPECT_FALSE(services.updater.Check(std::chrono::seconds(30)).ok()) << "not initialised";
  ASSERT_TRUE(services.updater.Init(config).ok());
  fake.updater.SetCheck(std::optional<Release>(Release{"1.2.7"}));
  auto found = services.updater.Check(std::chrono::seconds(30));
  ASSERT_TRUE(found.ok());
  // There are two layers here: the result says whether the check worked, the optional inside
  // whether a release was found.
  EXPECT_EQ((*found)->version, "1.2.7");

  // Scripts two progress steps and a good end. With "returned" pushed only after the call, the
  // expected order 10, 60, verifying, returned proves that no callback comes late.
  fake.updater.SetDownload({{10, 100, 0, "p"}, {60, 100, 0, "p"}}, Ok());
  std::thread t([&] {
    downloader = std::this_thread::get_id();
    EXPECT_TRUE(services.updater.DownloadAndInstall(std::chrono::hours(1)).ok());
    seen.push_back("returned");
  });
  t.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "60", "verifying", "returned"}));

  seen.clear();
  // The second download runs on the test's own thread, and on_progress still compares against this
  // variable.
  downloader = std::this_thread::get_id();
  fake.updater.SetDownload({{5, 100, 0, "p"}}, Error("摘要不对"));
  EXPECT_FALSE(services.updater.DownloadAndInstall(std::chrono::hours(1)).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"5"}) << "a failed download is never verified";
  EXPECT_EQ(fake.updater.Deadlines().back(), std::chrono::hours(1));

  fake.updater.SetRestart(Error("交换进程没起来"));
  EXPECT_FALSE(services.updater.Restart().ok());
  EXPECT_FALSE(app.IsShuttingDown());
  fake.updater.SetRestart(Ok());
  EXPECT_TRUE(services.updater.Restart().ok());
  EXPECT_TRUE(app.IsShuttingDown()) << "a restart that got through ends the application";
}

TEST_F(MemoryServicesTest, LockListenersHearChangesOnlyAndOnTasks) {
  int heard = 0;
  std::vector<bool> states;
  // The listener is told nothing but that something changed and asks for the state itself, so
  // states holds what IsLocked says when the task runs.
  services.lock_state.OnChange([&] {
    ++heard;
    states.push_back(services.lock_state.IsLocked());
  });
  // Three calls make one change: false is already the state, the first true changes it, the second
  // true repeats it. Hence one entry in states after Drain.
  fake.lock_state.SetLocked(false);
  fake.lock_state.SetLocked(true);
  fake.lock_state.SetLocked(true);
  EXPECT_TRUE(services.lock_state.IsLocked());
  EXPECT_EQ(heard, 0);
  tasks.Drain();
  EXPECT_EQ(states, std::vector<bool>{true});
  // The last state set was locked, so the false read below comes from the missing service and not
  // from an unlock.
  fake.lock_state.SetUnavailable("没有 logind");
  EXPECT_FALSE(services.lock_state.Available().ok());
  EXPECT_FALSE(services.lock_state.IsLocked()) << "unknown counts as never locked";
}

}  // namespace
}  // namespace cvl::host::memory
