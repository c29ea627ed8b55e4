/*
 * Drives the update manager through check, download, install and restart on a clock moved by hand
 * and a task queue drained by hand, so a test decides when time passes and when work runs.
 * ScriptedUpdater and FakeWindows give the scripted answers and record what was asked of them,
 * while the fixture ties them to a settings store, a status object and a log kept in memory.
 * Moving the clock makes a due check begin, and draining the queue lets the updater answer it,
 * hence the usual Advance and then Drain. Building another manager keeps the same updater, clock
 * and log, so counters and scripted answers carry over until a test resets them.
 */
#include "updates/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/scratch_dir.h"

namespace cvl::updates {
namespace {

using namespace std::chrono_literals;
using bridge::UpdateState;
using Strings = std::vector<std::string>;

// An updater whose every answer the test scripts; a download runs `during` before it
// answers, so a test can act while the manager is downloading.
class ScriptedUpdater final : public host::Updater {
 public:
  Status Available() override { return available; }
  bool IsSystemManaged() override { return systemManaged; }
  // Keeps the config on success, because the manager's progress and verifying callbacks come in it
  // and DownloadAndInstall calls them later. A failing init leaves the previous config in place.
  Status Init(host::UpdaterConfig c) override {
    if (!init.ok()) return init;
    config = std::move(c);
    return Ok();
  }
  Result<std::optional<host::Release>> Check(Duration deadline) override {
    // Check and download write into the same list, so {30s, 1h} proves both limits and that the
    // check came first.
    deadlines.push_back(deadline);
    ++checks;
    return check;
  }
  Status DownloadAndInstall(Duration deadline) override {
    deadlines.push_back(deadline);
    ++downloads;
    // The order is fixed: progress events, then `during`, then verifying, then the answer.
    // `during` therefore sees the last progress with the phase still "downloading", and a failed
    // download never reports verifying.
    for (const auto& p : progress) config.on_progress(p);
    if (during) during();
    if (download.ok()) config.on_verifying();
    return download;
  }
  Status Restart() override {
    ++restarts;
    // Runs before the answer is given, which lets a test look at the "restarting" state or spoil
    // the settings file after the intent was written and before it is cleared.
    if (beforeRestart) beforeRestart();
    return restart;
  }
  bool HasStaged() override { return staged; }
  Status Confirm() override {
    ++confirms;
    return confirm;
  }
  std::optional<host::SwapFallback> FellBack() override { return fellBack; }

  Status available = Ok();
  Status init = Ok();
  // The default is a successful check that found no release, which is different from an Error.
  Result<std::optional<host::Release>> check = std::optional<host::Release>();
  std::vector<host::UpdateProgress> progress;
  std::function<void()> during;
  Status download = Ok();
  std::function<void()> beforeRestart;
  Status restart = Ok();
  // After a failed Restart this decides where the manager lands: back in "ready" while true, in
  // "idle" with the download message when false.
  std::atomic<bool> staged{true};
  bool systemManaged = false;
  Status confirm = Ok();
  std::optional<host::SwapFallback> fellBack;
  std::atomic<int> confirms{0};
  host::UpdaterConfig config;
  std::vector<Duration> deadlines;
  std::atomic<int> checks{0}, downloads{0}, restarts{0};
};

// Answers from flags that a test may flip at any time, and records in order the probe and whatever
// was brought to the front. The yes/no questions leave no record, so an expected call list holds
// just the visible effects.
class FakeWindows final : public InstallWindows {
 public:
  void Probe() override { add("Probe"); }
  bool AreProbesAnswered() override { return answered; }
  bool IsMainTucked() override { return tucked; }
  bool IsMainUnsaved() override { return mainUnsaved; }
  bool IsExtraUnsaved() override { return extraUnsaved; }
  bool IsQuickHeld() override { return quickHeld; }
  std::string MainPath() override { return "/notes"; }
  void ShowMain() override { add("ShowMain"); }
  void ShowExtraUnsaved() override { add("ShowExtraUnsaved"); }
  void SummonQuick() override { add("SummonQuick last update"); }
  // Hands out a copy made under the lock, so the caller compares it without holding the lock.
  Strings calls() {
    MutexLock l(mu_);
    return calls_;
  }

  // With `answered` false at the start, an install waits out the whole of kProbeWait unless the
  // test says otherwise.
  std::atomic<bool> tucked{true}, mainUnsaved{false}, extraUnsaved{false}, quickHeld{false},
      answered{false};

 private:
  void add(std::string c) {
    MutexLock l(mu_);
    calls_.push_back(std::move(c));
  }
  Mutex mu_;
  Strings calls_ GUARDED_BY(mu_);
};

host::UpdateProgress progressOf(std::int64_t written, std::int64_t total) {
  host::UpdateProgress p;
  p.written = written;
  p.total = total;
  return p;
}

// Generation defaults to 0, so a test must either zero the generation of the state it got or pass
// the current one in before comparing.
UpdateState St(std::string phase, std::string version = "",
               std::optional<std::int64_t> progress = std::nullopt, std::string message = "",
               std::uint64_t generation = 0) {
  return UpdateState{std::move(phase), std::move(version), progress, std::move(message),
                     generation};
}

host::Release release(std::string v) {
  return host::Release{std::move(v)};
}

class ManagerTest : public ::testing::Test {
 protected:
  // Builds the manager without starting it, so a test can still script the updater before Start
  // reads it.
  void SetUp() override { Make(dir / "settings.json"); }

  void Make(const std::string& settingsPath) {
    // The manager goes before the status and the store because it holds plain pointers to both;
    // the status goes before the store for the same reason. Replacing the store first would leave
    // them pointing at a destroyed object.
    manager.reset();
    status.reset();
    store = settings::SettingsStore::Load(settingsPath).store;
    status = std::make_unique<bridge::ShellStatus>(
        store.get(), false, std::nullopt, [] { return Result<bool>(false); }, clock, &log,
        [] { return Result<std::string>("desk"); });
    UpdateManagerDeps d;
    d.updater = &updater;
    d.profile = &profile::Current();
    d.status = status.get();
    d.store = store.get();
    // The pointer is handed over here, so a test that wants another FakeWindows must replace
    // `windows` before calling Make.
    d.windows = windows;
    // Reads the fields at the time of the call, so changing `idle` or `idleError` after Make still
    // takes effect.
    d.idleFor = [this]() -> Result<Duration> {
      if (idleError) return Error("读不到空闲时间");
      return Duration(idle.load());
    };
    d.endApplication = [this] { ++ended; };
    d.clock = &clock;
    d.tasks = &tasks;
    d.log = &log;
    manager = UpdateManager::New(std::move(d));
  }

  // Starts and lets the first check run to its end.
  void StartAndCheck() {
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next statement.
    ASSERT_TRUE(manager->Start().ok());
    clock.Advance(60s);
    tasks.Drain();
  }

  // Brings the manager to "ready" with 1.2.7.
  void Ready() {
    // The answer stays in the updater after this, so later managers in the same test find 1.2.7
    // too.
    updater.check = std::optional<host::Release>(release("1.2.7"));
    StartAndCheck();
    ASSERT_EQ(manager->State().phase, "ready");
  }

  // The install's probe is answered a second later.
  void Settle() {
    // The first drain gets the install as far as its probe, the clock then covers the wait, and
    // the second drain carries out what the wait released. Moving the clock first could spend the
    // time before the wait had begun.
    tasks.Drain();
    clock.Advance(kProbeWait);
    tasks.Drain();
  }

  std::string Phase() { return manager->State().phase; }
  std::optional<settings::Relaunch> Relaunch() { return store->Snapshot().relaunch; }
  std::string Logs() {
    std::string all;
    for (const auto& l : sink->Lines()) all += l + "\n";
    return all;
  }

  // Members are destroyed in reverse order: manager, status, store, and later the updater, log,
  // queue and clock they point to. Keep the manager last. The log must also stay below the sink
  // and the clock, since its initialiser uses both.
  cvl::testing::ScratchDir dir;
  ManualClock clock;
  ManualExecutor tasks;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  ScriptedUpdater updater;
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  // Counted in nanoseconds, because an atomic integer is turned back into a Duration in idleFor.
  // The default of 600 s is just enough for a background install.
  std::atomic<std::int64_t> idle{std::chrono::nanoseconds(600s).count()};
  bool idleError = false;
  std::atomic<int> ended{0};
  std::unique_ptr<settings::SettingsStore> store;
  std::unique_ptr<bridge::ShellStatus> status;
  std::shared_ptr<UpdateManager> manager;
};

TEST_F(ManagerTest, ChecksSixtySecondsAfterStartThenEverySixHoursWhateverTheOutcome) {
  ASSERT_TRUE(manager->Start().ok());
  EXPECT_EQ(updater.config.current_version, "1.2.6");
  EXPECT_EQ(updater.config.manifest_url, profile::Current().update_manifest_url);
  ASSERT_EQ(updater.config.keys.size(), profile::Current().update_keys.size());
  for (size_t i = 0; i < updater.config.keys.size(); ++i) {
    EXPECT_EQ(updater.config.keys[i].id, profile::Current().update_keys[i].id);
    EXPECT_EQ(updater.config.keys[i].pem, profile::Current().update_keys[i].pem);
  }

  clock.Advance(59s);
  tasks.Drain();
  EXPECT_EQ(updater.checks, 0);
  clock.Advance(1s);
  // The phase changes as the clock moves, while the updater is asked in the drain. That is why the
  // answer set on the next line still reaches this check.
  EXPECT_EQ(Phase(), "checking");
  updater.check = Error("连不上");
  tasks.Drain();
  EXPECT_EQ(updater.checks, 1);
  EXPECT_EQ(manager->State().message, kMsgCheckFailed);
  EXPECT_EQ(sink->Find("检查更新失败").size(), 1u);

  // The failed check does not shorten the interval: one second before the six hours are up, the
  // count is still 1.
  clock.Advance(6h - 1s);
  tasks.Drain();
  EXPECT_EQ(updater.checks, 1) << "no retry of its own";
  clock.Advance(1s);
  // The next check clears the failure as it begins.
  EXPECT_EQ(Phase(), "checking");
  EXPECT_EQ(manager->State().message, "");
  updater.check = std::optional<host::Release>();
  tasks.Drain();
  clock.Advance(6h);
  tasks.Drain();
  EXPECT_EQ(updater.checks, 3);
  // Three entries of 30 s and none of 1 h: no download was attempted.
  EXPECT_EQ(updater.deadlines, (std::vector<Duration>{30s, 30s, 30s}));
  EXPECT_EQ(manager->State(),
            (UpdateState{"idle", "", std::nullopt, "", manager->State().generation}));
}

TEST_F(ManagerTest, CheckOutcomes) {
  struct Case {
    const char* name;
    Result<std::optional<host::Release>> check;
    Status download;
    UpdateState want;
    const char* log;  // the Warn written, if any
    std::vector<Duration> deadlines;
  };
  const Case cases[] = {
      {"Current", std::optional<host::Release>(), Ok(), St("idle"), nullptr, {30s}},
      {"CheckFails",
       Error("超时"),
       Ok(),
       St("idle", "", std::nullopt, std::string(kMsgCheckFailed)),
       "检查更新失败",
       {30s}},
      {"Newer",
       std::optional<host::Release>(release("1.2.7")),
       Ok(),
       St("ready", "1.2.7"),
       nullptr,
       {30s, 1h}},
      {"DownloadFails",
       std::optional<host::Release>(release("1.3.0")),
       Error("摘要不对"),
       St("idle", "", std::nullopt, std::string(kMsgDownloadFailed)),
       "下载或校验新版失败",
       {30s, 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects either one matching line or an empty log, so lines from the case before
    // must go.
    sink->Clear();
    updater.deadlines.clear();
    updater.check = c.check;
    updater.download = c.download;
    Make(dir / (std::string(c.name) + ".json"));
    updater.config = {};
    ASSERT_TRUE(manager->Start().ok());
    // The clock stands still between cases, yet this check begins at once: the limit of one check
    // a minute belongs to a manager, and each case has a new one.
    EXPECT_EQ(manager->CheckNow()->phase, "checking");
    tasks.Drain();
    UpdateState got = manager->State();
    got.generation = 0;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(updater.deadlines, c.deadlines);
    if (c.log != nullptr) {
      EXPECT_EQ(sink->Find(c.log).size(), 1u) << Logs();
    } else {
      EXPECT_EQ(sink->Lines().size(), 0u) << Logs();
    }
  }
  // The sink was cleared at the start of every case, so this reads the log of the last one.
  // DownloadFails has to stay at the end of the table.
  EXPECT_NE(Logs().find("version=1.3.0"), std::string::npos) << Logs();
}

// A version that is malformed or not newer counts as a failed check rather than as "up to date",
// and no download begins.
TEST_F(ManagerTest, VersionsFromTheNetworkReachNoLogAndNoStateUnlessWellFormedAndNewer) {
  // The last three are well formed but not newer than 1.2.6; the others break the format. Five
  // parts are refused while four pass below, and digits outside ASCII are refused as well. "1.2"
  // is older because a missing part counts as 0, making it 1.2.0.
  const char* bad[] = {
      "1.2.7\n检查更新失败",
      "1.2.7 <b>x</b>",
      "",
      "v1.2.7",
      "1..2",
      "1.2.",
      "1.2.3.4.5",
      "1234567890.0",
      "１.２.７",
      "1.2.7-\x1b[31m",
      "1.2.6",  // the running one
      "1.2",    // older
      "0.9.9",
  };
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    sink->Clear();
    updater.downloads = 0;
    updater.check = std::optional<host::Release>(release(v));
    Make(dir / "settings.json");
    updater.config = {};
    ASSERT_TRUE(manager->Start().ok());
    (void)manager->CheckNow();
    tasks.Drain();
    EXPECT_EQ(Phase(), "idle");
    EXPECT_EQ(manager->State().version, "");
    EXPECT_EQ(manager->State().message, kMsgCheckFailed);
    EXPECT_EQ(updater.downloads, 0);
    // The first bad value carries this very message after a line break, and must not produce a
    // second match.
    EXPECT_EQ(sink->Find("检查更新失败").size(), 1u);
    // The well-formed ones are exempt from this test, and the empty string is skipped because find
    // would match it at position 0 of any text.
    if (!IsWellFormedVersion(v) && *v != '\0') {
      EXPECT_EQ(Logs().find(v), std::string::npos) << Logs();
    }
  }
  // "1.2.10" shows that parts compare as numbers: 10 is above 6, although as text "1.2.10" sorts
  // before "1.2.6".
  for (const char* good : {"1.2.7", "1.3", "2", "10.0.0.1", "1.2.10"}) {
    EXPECT_TRUE(IsWellFormedVersion(good)) << good;
    EXPECT_GT(CompareVersions(good, "1.2.6"), 0) << good;
  }
  EXPECT_EQ(CompareVersions("1.2.6.0", "1.2.6"), 0);
}

TEST_F(ManagerTest, ProgressPublishesEachWholePercentOnce) {
  // A total of zero or below gives no percentage, so these two events leave the progress at 0 and
  // publish nothing.
  std::vector<host::UpdateProgress> events = {progressOf(10, 0), progressOf(10, -5)};
  for (int i = 0; i < 50; ++i) events.push_back(progressOf(37, 100));
  // 999 of 1000 is 99.9 percent and is cut down to 99, so 100 does not appear early. The 5000 of
  // 1000 that follows is capped at 100.
  events.push_back(progressOf(999, 1000));
  events.push_back(progressOf(5000, 1000));
  updater.progress = events;
  updater.check = std::optional<host::Release>(release("1.2.7"));
  std::vector<UpdateState> seen;
  updater.during = [&] { seen.push_back(manager->State()); };
  ASSERT_TRUE(manager->Start().ok());
  // Taken after Start, so that the difference below counts the steps of this one check and
  // download alone.
  const std::uint64_t before = manager->State().generation;
  (void)manager->CheckNow();
  tasks.Drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phase, "downloading");
  EXPECT_EQ(seen[0].progress, 100) << "written beyond total";
  // checking, downloading at 0, 37, 99, 100, verifying, ready.
  EXPECT_EQ(manager->State().generation - before, 7u);

  // A verifying event outside a download changes nothing.
  const std::uint64_t ready = manager->State().generation;
  updater.config.on_verifying();
  updater.config.on_progress(progressOf(5, 10));
  EXPECT_EQ(manager->State().generation, ready);
  EXPECT_EQ(Phase(), "ready");
}

TEST_F(ManagerTest, CheckNowByPhase) {
  // Idle: a check starts.
  ASSERT_TRUE(manager->Start().ok());
  EXPECT_EQ(manager->CheckNow()->phase, "checking");
  updater.check = std::optional<host::Release>(release("1.2.7"));
  tasks.Drain();
  // Ready: nothing new is looked for this run.
  auto ready = manager->CheckNow();
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->phase, "ready");
  EXPECT_EQ(ready->version, "1.2.7");
  tasks.Drain();
  EXPECT_EQ(updater.checks, 1);
  // Restarting: refused with 70105.
  updater.beforeRestart = [&] {
    // Called from inside Restart, so the manager must not hold a lock there that CheckNow or
    // InstallNow needs, or this would hang.
    auto refused = manager->CheckNow();
    ASSERT_FALSE(refused.ok());
    ASSERT_NE(refused.error().failure(), nullptr);
    EXPECT_EQ(refused.error().failure()->code, 70105);
    EXPECT_EQ(refused.error().failure()->msg, "正在换新版");
    auto install = manager->InstallNow("foreground");
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error().failure()->code, 70105);
    // Returns nothing to the caller, so its refusal can be seen only in the log line looked for at
    // the end.
    manager->ApplyWhenIdle();
  };
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  Settle();
  // The two install requests made from inside the restart did not lead to another one.
  EXPECT_EQ(updater.restarts, 1);
  EXPECT_EQ(sink->Find("离开电脑时没换新版").size(), 1u);
}

TEST_F(ManagerTest, InstalledByThePackageManagerIsAStateOfItsOwnNotAFailure) {
  updater.systemManaged = true;
  ASSERT_TRUE(manager->Start().ok());
  EXPECT_EQ(sink->Find("程序由系统的软件包管理安装，新版由它送来，这里不自己更新").size(), 1u);
  UpdateState want = St("idle", "", std::nullopt, "", manager->State().generation);
  want.is_system_managed = true;
  EXPECT_EQ(manager->State(), want);
  // The whole state matches, generation included, so asking published nothing new.
  EXPECT_EQ(*manager->CheckNow(), want);
  auto install = manager->InstallNow("foreground");
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error().text(), kMsgSystemManaged);
  clock.Advance(kFirstCheckAfter);
  tasks.Drain();
  EXPECT_EQ(updater.checks, 0);
  EXPECT_EQ(manager->State(), want);
}

TEST_F(ManagerTest, TheInstallGoesOnOnceEveryProbedPageHasAnsweredOrAtTheLimit) {
  Ready();
  // Every page answered at once: the swap follows the next look, not the limit.
  windows->answered = true;
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  tasks.Drain();
  clock.Advance(kProbePoll);
  tasks.Drain();
  EXPECT_EQ(updater.restarts, 1);

  // A page that never answers holds the install back for the limit, no longer.
  Make(dir / "b.json");
  Ready();
  windows->answered = false;
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  tasks.Drain();
  // One poll short of the limit. The restart count carries on from the first half of the test, so
  // 1 still means that this install is waiting.
  clock.Advance(kProbeWait - kProbePoll);
  tasks.Drain();
  EXPECT_EQ(updater.restarts, 1);
  clock.Advance(kProbePoll);
  tasks.Drain();
  EXPECT_EQ(updater.restarts, 2);
}

TEST_F(ManagerTest, PagesStartAtMostOneCheckAMinute) {
  ASSERT_TRUE(manager->Start().ok());
  // A check that fails uses up the minute just as a successful one does.
  updater.check = Error("没人答");
  EXPECT_EQ(manager->CheckNow()->phase, "checking");
  tasks.Drain();
  // Asked again within the minute: the state as it is, and no request.
  clock.Advance(kCheckNowEvery - 1ms);
  auto again = manager->CheckNow();
  tasks.Drain();
  // The failure message is still there: a request turned down by the limit does not clear it,
  // whereas a check that begins does.
  EXPECT_EQ(*again, St("idle", "", std::nullopt, std::string(kMsgCheckFailed), again->generation));
  EXPECT_EQ(updater.checks, 1);
  clock.Advance(1ms);
  EXPECT_EQ(manager->CheckNow()->phase, "checking");
  tasks.Drain();
  EXPECT_EQ(updater.checks, 2);
}

TEST_F(ManagerTest, EachIntentSwapsOnlyUnderItsConditions) {
  struct Case {
    const char* name;
    const char* intent;
    Duration away;
    bool tucked, mainUnsaved, extraUnsaved, quickHeld;
    bool swaps;
    Strings calls;
  };
  // A background install needs 600 s away, the main window tucked, nothing unsaved in an extra and
  // the quick window not held; 599 s is too short. A foreground install ignores absence but stops
  // at the first obstacle in the order main, extra, quick, and shows that one alone. "quit" asks
  // no window and swaps regardless. An unknown intent is accepted and does nothing.
  const Case cases[] = {
      {"BackgroundAway599s", "background", 599s, true, false, false, false, false, {"Probe"}},
      {"BackgroundAway600s", "background", 600s, true, false, false, false, true, {"Probe"}},
      {"BackgroundMainInFront", "background", 1h, false, false, false, false, false, {"Probe"}},
      {"BackgroundExtraUnsaved", "background", 1h, true, false, true, false, false, {"Probe"}},
      {"BackgroundQuickHeld", "background", 1h, true, false, false, true, false, {"Probe"}},
      {"ForegroundClean", "foreground", 0s, false, false, false, false, true, {"Probe"}},
      {"ForegroundMainUnsaved",
       "foreground",
       0s,
       false,
       true,
       true,
       true,
       false,
       {"Probe", "ShowMain"}},
      {"ForegroundExtraUnsaved",
       "foreground",
       0s,
       false,
       false,
       true,
       true,
       false,
       {"Probe", "ShowExtraUnsaved"}},
      {"ForegroundQuickHeld",
       "foreground",
       0s,
       false,
       false,
       false,
       true,
       false,
       {"Probe", "SummonQuick last update"}},
      {"QuitWithoutProbing", "quit", 0s, false, true, true, true, true, {}},
      {"UnknownIntent", "later", 1h, true, false, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object gives every case an empty call list, and it has to exist before Make passes it
    // on.
    windows = std::make_shared<FakeWindows>();
    updater.restarts = 0;
    Make(dir / (std::string(c.name) + ".json"));
    Ready();
    idle = std::chrono::nanoseconds(c.away).count();
    windows->tucked = c.tucked;
    windows->mainUnsaved = c.mainUnsaved;
    windows->extraUnsaved = c.extraUnsaved;
    windows->quickHeld = c.quickHeld;
    ASSERT_TRUE(manager->InstallNow(c.intent).ok());
    tasks.Drain();
    // "quit" swaps within the first drain. The others wait, because no page has answered.
    EXPECT_EQ(updater.restarts, std::string(c.intent) == "quit" ? 1 : 0) << "pages get a second";
    // Stops 1 ms before the limit and drains, so that the last step and not an earlier poll ends
    // the wait.
    clock.Advance(kProbeWait - 1ms);
    tasks.Drain();
    clock.Advance(1ms);
    tasks.Drain();
    EXPECT_EQ(updater.restarts, c.swaps ? 1 : 0);
    EXPECT_EQ(windows->calls(), c.calls);
    if (c.swaps) {
      EXPECT_EQ(Phase(), "restarting");
      // The relaunch record keeps the intent and the path the main window was on, for the next
      // start to follow.
      EXPECT_EQ(Relaunch(), (settings::Relaunch{c.intent, "/notes"}));
    } else {
      EXPECT_EQ(Phase(), "ready");
      EXPECT_FALSE(Relaunch().has_value());
    }
  }
}

TEST_F(ManagerTest, AwayTimeThatCannotBeReadIsNotAway) {
  Ready();
  // The other defaults would allow a background swap, 600 s away included, so the failed reading
  // alone prevents it.
  idleError = true;
  manager->ApplyWhenIdle();
  Settle();
  EXPECT_EQ(updater.restarts, 0);
  EXPECT_EQ(Phase(), "ready");
}

TEST_F(ManagerTest, AFailedSwapLeavesTheOldVersionReadyAndNoStaleIntent) {
  struct Case {
    const char* name;
    const char* intent;
    bool blockSettings;  // the settings file cannot be written at all
    Status restart;
    bool breakClearing;  // it can be written once, then no more
    Strings logs;
    bool restarted;
  };
  const Case cases[] = {
      {"IntentNotWritten",
       "foreground",
       true,
       Ok(),
       false,
       {"重开意图没写进设置，这次不换新版"},
       false},
      {"IntentNotWrittenOnQuit",
       "quit",
       true,
       Ok(),
       false,
       {"重开意图没写进设置，这次不换新版"},
       false},
      {"RestartFails",
       "foreground",
       false,
       Error("换新版的进程没起来"),
       false,
       {"换新版没成，旧版照用"},
       true},
      {"RestartFailsOnQuit",
       "quit",
       false,
       Error("换新版的进程没起来"),
       false,
       {"换新版没成，旧版照用"},
       true},
      {"RestartFailsAndIntentStays",
       "foreground",
       false,
       Error("换新版的进程没起来"),
       true,
       {"换新版没成，旧版照用", "清重开意图失败，下次打开会照它办"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir / c.name;
    std::filesystem::create_directories(base);
    std::string path = base + "/s.json";
    if (c.blockSettings) {
      // The settings path runs through a plain file, so its directory cannot be created and
      // writing fails whatever rights the test has.
      cvl::testing::WriteFileText(base + "/plain", "x");
      path = base + "/plain/sub/settings.json";
    }
    sink->Clear();
    ended = 0;
    updater.restarts = 0;
    updater.restart = c.restart;
    updater.beforeRestart = nullptr;
    if (c.breakClearing) {
      // Swaps the file for a non-empty directory of the same name once the intent is written, so
      // clearing it fails. `path` is captured by copy because the callback stays in the updater
      // after this iteration's string is gone.
      updater.beforeRestart = [path] {
        std::filesystem::remove(path);
        std::filesystem::create_directories(path + "/keep");
      };
    }
    Make(path);
    Ready();
    const UpdateState before = manager->State();
    ASSERT_TRUE(manager->InstallNow(c.intent).ok());
    Settle();
    EXPECT_EQ(updater.restarts, c.restarted ? 1 : 0);
    UpdateState after = manager->State();
    EXPECT_EQ(after.phase, "ready");
    EXPECT_EQ(after.version, "1.2.7");
    // The phase and version are as before, but the generation has risen, so whoever follows the
    // state learns that the attempt is over.
    EXPECT_GT(after.generation, before.generation);
    for (const auto& l : c.logs) EXPECT_EQ(sink->Find(l).size(), 1u) << l << "\n" << Logs();
    if (!c.breakClearing) {
      EXPECT_FALSE(Relaunch().has_value());
    } else {
      EXPECT_TRUE(Relaunch().has_value()) << "the next start follows the stale intent";
    }
    // "quit" ends the application all the same; the others keep it running.
    EXPECT_EQ(ended, std::string(c.intent) == "quit" ? 1 : 0);
  }
}

TEST_F(ManagerTest, AStagedVersionLostAfterReadyEndsIdleAndTheNextCheckMayBegin) {
  Ready();
  // The updater found the staged program gone and dropped it.
  updater.restart = Error("暂存的新版在校验后被换过");
  updater.staged = false;
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  Settle();
  EXPECT_EQ(manager->State(), St("idle", "", std::nullopt, std::string(kMsgDownloadFailed),
                                 manager->State().generation));
  EXPECT_FALSE(Relaunch().has_value());
  updater.staged = true;
  const int checks = updater.checks;
  // Lets the minute between checks pass, so that the limit cannot be what decides the next line.
  clock.Advance(kCheckNowEvery);
  EXPECT_EQ(manager->CheckNow()->phase, "checking");
  tasks.Drain();
  EXPECT_EQ(updater.checks, checks + 1);
  EXPECT_EQ(Phase(), "ready");
}

TEST_F(ManagerTest, AVersionThatDidNotStartIsReportedAndTheRunningOneConfirmedAtItsHello) {
  // Set before Start, which reads it and publishes the message without waiting for a check.
  updater.fellBack = host::SwapFallback{"1.2.7", "exit=1"};
  ASSERT_TRUE(manager->Start().ok());
  EXPECT_EQ(manager->State().message, FellBackMessage("1.2.7"));
  auto logged = sink->Find("新版没能启动，已换回旧版");
  ASSERT_EQ(logged.size(), 1u) << Logs();
  EXPECT_NE(logged[0].find("version=1.2.7"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("reason=\"exit=1\""), std::string::npos) << logged[0];
  // The next check clears the message as any other.
  EXPECT_EQ(manager->CheckNow()->message, "");

  // Hello after hello: one confirmation; its failure is logged.
  updater.confirm = Error("写不了");
  manager->MainPageSaidHello();
  manager->MainPageSaidHello();
  // The confirmation is queued by the hello and runs in the next drain.
  EXPECT_EQ(updater.confirms, 0) << "not on the hello's own thread";
  tasks.Drain();
  EXPECT_EQ(updater.confirms, 1);
  EXPECT_EQ(sink->Find("没能记下这个版本已正常启动").size(), 1u);

  // No swap was made at all (the old process too slow to end): said as such.
  Make(dir / "b.json");
  // The reason picks the message: "old-slow" means that no swap took place, while "exit=1" above
  // was reported as a version that failed to start.
  updater.fellBack = host::SwapFallback{"1.2.7", "old-slow"};
  ASSERT_TRUE(manager->Start().ok());
  EXPECT_EQ(manager->State().message, kMsgNotSwapped);
  EXPECT_EQ(sink->Find("没换上新版，旧版照用").size(), 1u);
}

TEST_F(ManagerTest, AnInstallAskedForBeforeReadyIsCarriedOutOrDroppedWithTheAttempt) {
  // In "idle": starts a check, and the install follows the download.
  updater.check = std::optional<host::Release>(release("1.2.7"));
  ASSERT_TRUE(manager->Start().ok());
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  EXPECT_EQ(Phase(), "checking");
  // The first drain inside covers the check, the download and the start of the install, since the
  // request was remembered from "idle".
  Settle();
  EXPECT_EQ(updater.restarts, 1);
  EXPECT_EQ(Relaunch(), (settings::Relaunch{"foreground", "/notes"}));

  // Asked while downloading: returns at once; carried out once the download is done.
  Make(dir / "b.json");
  updater.restarts = 0;
  // Runs inside the updater's download call, so InstallNow has to return without waiting for the
  // download, or neither would finish.
  updater.during = [&] {
    EXPECT_TRUE(manager->InstallNow("foreground").ok());
    EXPECT_EQ(Phase(), "downloading");
  };
  StartAndCheck();
  Settle();
  EXPECT_EQ(updater.restarts, 1);

  // Asked while downloading, and the download fails: the request goes with it, and a
  // later successful download installs nothing by itself.
  Make(dir / "c.json");
  updater.restarts = 0;
  // `during` is still set from the part above, so an install is asked for again here before the
  // download fails.
  updater.download = Error("截断了");
  StartAndCheck();
  EXPECT_EQ(Phase(), "idle");
  // Without this the second download would ask for an install itself, and the zero at the end
  // would prove nothing.
  updater.during = nullptr;
  updater.download = Ok();
  clock.Advance(kCheckNowEvery);
  (void)manager->CheckNow();
  Settle();
  EXPECT_EQ(Phase(), "ready");
  EXPECT_EQ(updater.restarts, 0);
}

TEST_F(ManagerTest, AnInstallRacingTheEndOfADownloadIsNeverForgotten) {
  // The request and the end of the download meet from two threads; whichever comes
  // first, an acknowledged request leads to the swap.
  InlineExecutor inline_tasks;
  // One round meets just one order of the two threads, so many rounds are needed to give both a
  // chance.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    ScriptedUpdater u;
    u.check = std::optional<host::Release>(release("1.2.7"));
    auto s = settings::SettingsStore::Load(dir / "race.json").store;
    std::atomic<bool> downloading{false};
    // Raised as the last thing before the download ends, so that the request below lands close to
    // that moment.
    u.during = [&] { downloading = true; };
    UpdateManagerDeps d;
    d.updater = &u;
    d.store = s.get();
    d.windows = windows;
    d.endApplication = [] {};
    d.clock = &clock;
    d.tasks = &inline_tasks;
    d.log = &log;
    auto m = UpdateManager::New(std::move(d));
    ASSERT_TRUE(m->Start().ok());
    std::thread download([&] { (void)m->CheckNow(); });
    while (!downloading) std::this_thread::yield();
    Status asked = m->InstallNow("foreground");
    // Join before any ASSERT: returning early with a joinable thread would end the whole process
    // in its destructor.
    download.join();
    ASSERT_TRUE(asked.ok());
    clock.Advance(kProbeWait);
    EXPECT_EQ(u.restarts, 1);
    EXPECT_EQ(m->State().phase, "restarting");
  }
}

TEST_F(ManagerTest, QuitOutsideReadyEndsAtOnceAndTwoInstallsMakeOneSwap) {
  ASSERT_TRUE(manager->Start().ok());
  ASSERT_TRUE(manager->InstallNow("quit").ok());
  // No drain was needed: with nothing ready to install, "quit" ends the application inside the
  // call.
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(updater.restarts, 0);
  // Unlike "foreground", which starts a check from "idle", "background" leaves the phase alone.
  ASSERT_TRUE(manager->InstallNow("background").ok());
  tasks.Drain();
  EXPECT_EQ(Phase(), "idle") << "background outside ready does nothing";

  Make(dir / "two.json");
  Ready();
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  // The second request is accepted as well, but joins the install already under way.
  ASSERT_TRUE(manager->InstallNow("foreground").ok());
  Settle();
  EXPECT_EQ(updater.restarts, 1);
}

TEST_F(ManagerTest, WithoutAWorkingUpdaterNothingIsCheckedAndInstallsAreRefused) {
  struct Case {
    const char* name;
    Status available, init;
  };
  const Case cases[] = {
      {"Unavailable", Error("程序目录不可写，是系统软件包装的"), Ok()},
      {"InitFails", Ok(), Error("公钥不对")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater.available = c.available;
    updater.init = c.init;
    updater.checks = 0;
    Make(dir / "settings.json");
    Status started = manager->Start();
    ASSERT_FALSE(started.ok());
    // Expects the text of whichever step failed: when Available is fine, the error must come from
    // Init.
    EXPECT_NE(started.error().text().find(c.available.ok() ? "公钥不对" : "不可写"),
              std::string::npos);
    // Long enough for the first check at 60 s and the one six hours later, had either been
    // scheduled.
    clock.Advance(7h);
    tasks.Drain();
    EXPECT_EQ(updater.checks, 0);
    auto state = manager->CheckNow();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->phase, "idle");
    EXPECT_EQ(state->message, kMsgStartFailed) << "never \"up to date\"";
    EXPECT_FALSE(manager->InstallNow("foreground").ok());
    tasks.Drain();
    EXPECT_EQ(updater.checks, 0);
  }
}

}  // namespace
}  // namespace cvl::updates
