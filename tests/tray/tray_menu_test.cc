// The tray's menu and tooltip against fakes of the ball and the menu window, with the
// in-memory tray icon, a manual clock and a manual task queue.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include "host/memory/memory_autostart.h"
#include "host/memory/memory_host.h"
#include "host/memory/memory_tray.h"
#include "tray/fake_ball.h"
#include "tray/labels.h"

namespace cvl::tray {
namespace {

using bridge::protocol::BallStatusArgs;
using bridge::protocol::SettingsChangeArgs;
using windows::MenuItem;
using Strings = std::vector<std::string>;

// One call of the menu window's Open, as the fake received it. The items keep their run callbacks,
// so a test can choose one as the page would.
struct Opened {
  std::vector<MenuItem> items;
  std::string theme;
  Point at;
};

// An item as one string: "[x]" checked, "(…)" disabled, ">" opens a window, "-" a line.
std::string Describe(const MenuItem& i) {
  if (i.is_separator) return "-";
  std::string s = i.label;
  if (i.is_disabled) s = "(" + s + ")";
  // Added after the brackets, so an item both disabled and checked would read "[x](label)". The
  // desktop variant below marks in the same order, which keeps the two lists comparable.
  if (i.is_checked) s = "[x]" + s;
  if (i.opens_window) s += ">";
  return s;
}
Strings Describe(const std::vector<MenuItem>& items) {
  Strings out;
  for (const auto& i : items) out.push_back(Describe(i));
  return out;
}
// The desktop-drawn menu in the same words, with "[ ]" for a switch that is off.
Strings Describe(const std::vector<host::TrayMenuEntry>& entries) {
  Strings out;
  for (const auto& e : entries) {
    if (e.is_separator) {
      out.push_back("-");
      continue;
    }
    std::string s = e.label;
    if (e.is_disabled) s = "(" + s + ")";
    // The mark depends on is_toggle first: an entry that is no switch gets neither "[x]" nor "[
    // ]", whatever is_checked says.
    if (e.is_toggle) s = (e.is_checked ? "[x]" : "[ ]") + s;
    out.push_back(s);
  }
  return out;
}
// The shell's menu as the desktop draws it: no window marks, and the two switches.
Strings AsDesktopDraws(Strings items) {
  // Works on its own copy, so the expected list of the caller stays as it was. "设置>" becomes "设置".
  for (auto& s : items) {
    if (!s.empty() && s.back() == '>') s.pop_back();
    // A switch that is on arrives as "[x]开机自启", differs from the bare label and passes unchanged;
    // a bare label therefore means off.
    if (s == "显示悬浮球" || s == "开机自启") s = "[ ]" + s;
  }
  return items;
}

// Builds a tray menu over fakes and records what it asks for: openings in opened, item updates in
// updated, application actions in ran. Clicks on the icon and changes of the tray's availability
// queue work on tasks, so a test drains the queue before it looks at the results.
class TrayMenuTest : public ::testing::Test {
 protected:
  // Away from the origin, so that opening at the pointer can be told from the (0, 0) used when the
  // pointer cannot be read.
  TrayMenuTest() { desktop.SetPointer({1500, 1040}); }

  // Each call replaces icon, and the menu holds only a raw pointer to it. A test that calls this
  // again must first let its earlier menu go, as the loops below do by keeping it local to one
  // pass.
  std::shared_ptr<TrayMenu> Make(const bridge::Snapshot& s) {
    // One icon per process, as on a desktop: a new menu gets a new one.
    icon = std::make_unique<host::memory::MemoryTray>(tasks);
    // Set before the menu is built, so the menu meets a desktop without a tray from its start and
    // not as a later change.
    if (!unavailable.empty()) icon->SetUnavailable(unavailable);
    TrayMenuDeps d;
    d.tray = icon.get();
    d.desktop = &desktop;
    d.appName = "青柚盒";
    d.autostart = &autostart;
    d.ball = ball;
    d.menu.Open = [this](const windows::MenuOwner& owner, std::vector<MenuItem> items,
                         std::string theme, Point at) {
      EXPECT_EQ(owner, "tray");
      opened.push_back({std::move(items), std::move(theme), at});
    };
    d.menu.Update = [this](const windows::MenuOwner& owner, std::vector<MenuItem> items) {
      EXPECT_EQ(owner, "tray");
      updated.push_back(std::move(items));
    };
    d.actions.ShowMain = [this] { ran.push_back("ShowMain"); };
    d.actions.OpenMain = [this](const std::string& path) { ran.push_back("OpenMain " + path); };
    d.actions.ChangeSettings = [this](const SettingsChangeArgs& a) -> Status {
      // Both fields are optional: the if tests whether a field was sent, the dereference which way
      // it goes. A request with only is_ball_visible = false is recorded as "ChangeSettings ball
      // off", so a field sent by mistake would show in the text.
      std::string s = "ChangeSettings";
      if (a.is_ball_visible) s += *a.is_ball_visible ? " ball on" : " ball off";
      if (a.is_autostart) s += *a.is_autostart ? " autostart on" : " autostart off";
      // Recorded before the failure is returned, so ran also holds attempts that did not succeed.
      ran.push_back(s);
      if (!failChange.empty()) return Error(failChange);
      return Ok();
    };
    d.actions.CheckUpdate = [this] { ran.push_back("CheckUpdate"); };
    d.actions.InstallUpdate = [this] { ran.push_back("InstallUpdate"); };
    d.actions.Quit = [this] { ran.push_back("Quit"); };
    d.actions.TrayLost = [this] { ran.push_back("TrayLost"); };
    d.clock = &clock;
    d.tasks = &tasks;
    d.log = &log;
    auto t = NewTrayMenu(std::move(d), s);
    // Runs whatever building the menu queued, so that later drains carry only the test's own work.
    tasks.Drain();
    return t;
  }

  // Two versions are in play: shell_version is the one the tooltip names after the application,
  // update.version the one being fetched. Without progress the labels show no percentage.
  static bridge::Snapshot Snap(std::string phase = "idle", std::string version = "",
                               std::optional<std::int64_t> progress = std::nullopt) {
    bridge::Snapshot s;
    s.shell_version = "1.2.6";
    s.update.phase = std::move(phase);
    s.update.version = std::move(version);
    s.update.progress = progress;
    return s;
  }
  // The phase stays idle, so the different last item comes from the flag alone.
  static bridge::Snapshot SystemManaged() {
    bridge::Snapshot s = Snap();
    s.update.is_system_managed = true;
    return s;
  }
  // Changes what the ball's Report will return. Nothing tells the menu, so the new state shows at
  // the next opening or Refresh. The fields are guarded by the ball's mutex, hence the lock.
  void SetMode(std::string mode, std::int64_t due = 3, std::int64_t soon = 1,
               std::string theme = "night") {
    MutexLock l(ball->mu_);
    ball->report.mode = std::move(mode);
    ball->report.due_tasks = due;
    ball->report.due_soon = soon;
    ball->report.theme = std::move(theme);
  }
  // Writes the field directly: SetTemporarilyHidden(false) would add to reveals and spoil the
  // count that the tests compare.
  void SetTemporary(bool on) {
    MutexLock l(ball->mu_);
    ball->temporary = on;
  }
  // The ball outlives the single menus of a test, so this total keeps growing; compare it with a
  // value read beforehand.
  int Reveals() {
    MutexLock l(ball->mu_);
    return ball->reveals;
  }
  // A right click on the icon, carried out.
  void RightClick() {
    ASSERT_TRUE(icon->Click({host::TrayClick::Button::Secondary, std::nullopt}));
    // The click only queues its work. Without the drain, opened would not have changed yet.
    tasks.Drain();
  }
  // Opens the menu and chooses the item with this label.
  void Choose(const std::string& label) {
    // A click too soon after the last opening opens nothing, so two calls in a row would fail the
    // size check below without this wait.
    clock.Advance(kReopenGuard);
    size_t before = opened.size();
    RightClick();
    ASSERT_EQ(opened.size(), before + 1);
    // Compares the bare label, without the marks Describe adds, so "开机自启" is found whether it is
    // on or off. A matching item without an action falls through to the failure. The action runs
    // inside this call, so ran can be checked right after it.
    for (const auto& i : opened.back().items) {
      if (i.label == label && i.run) return i.run();
    }
    ADD_FAILURE() << "no item " << label;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& line : sink->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order. The logger points at clock and the icon is built on
  // tasks, so both must stay above their users.
  ManualClock clock;
  ManualExecutor tasks;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  std::unique_ptr<host::memory::MemoryTray> icon;
  std::string unavailable;  // the next icon's desktop has no tray
  host::memory::MemoryDesktop desktop;
  host::memory::MemoryAutostart autostartService;
  // Built on autostartService and so declared after it. The tests pass the same identifier to
  // Enable when they switch the entry on from outside.
  system::AutostartSwitch autostart{autostartService, "com.corvella.life"};
  std::shared_ptr<testing::TrayBall> ball = std::make_shared<testing::TrayBall>();
  std::vector<Opened> opened;
  // One element for each Update call, holding the complete list of items.
  std::vector<std::vector<MenuItem>> updated;
  Strings ran;
  // Empty lets ChangeSettings succeed; any other text becomes its error.
  std::string failChange;
};

// Each row builds a new menu and checks it twice, as the shell's page gets it and as the desktop
// draws it, then checks which items carry an action.
TEST_F(TrayMenuTest, TheMenuFollowsTheSignInStateTheBallAndTheUpdatePhase) {
  struct Case {
    std::string name, mode;
    bridge::Snapshot snapshot;
    // ballSetting is the saved setting, temporary the ball's passing state. The ball item is
    // ticked only with the setting on and no temporary hiding; either of the other two rows shows
    // it unticked.
    bool ballSetting = true, temporary = false, autostart = false;
    Strings items;
  };
  const Strings tail = {"-", "退出"};
  auto with = [&](Strings head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The mode decides the upper items: signed_out turns the first into 登录, and no_personal_space
  // drops the ball and settings items. The phase decides the one before the tail: idle, checking
  // and restarting all offer 检查更新, downloading and verifying show a disabled label, and ready
  // offers the restart.
  const std::vector<Case> cases = {
      {"ready", "ready", Snap(), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"before the page reported", "", Snap(), true, false, true,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "[x]开机自启", "设置>", "检查更新>"})},
      {"signed out", "signed_out", Snap(), true, false, false,
       with({"登录>", "-", "[x]显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"no personal space", "no_personal_space", Snap(), true, false, false,
       with({"打开青柚盒>", "-", "开机自启", "检查更新>"})},
      {"ball hidden for now", "ready", Snap(), true, true, false,
       with({"打开青柚盒>", "-", "显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"ball setting off", "readonly", Snap(), false, false, false,
       with({"打开青柚盒>", "-", "显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"checking", "ready", Snap("checking"), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"downloading", "ready", Snap("downloading", "1.2.7", 42), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>",
             "(正在下载新版 1.2.7（42%）)"})},
      {"downloading, nothing known", "ready", Snap("downloading"), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "(正在下载新版…)"})},
      {"verifying", "ready", Snap("verifying", "1.2.7", 100), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "(正在校验新版 1.2.7…)"})},
      {"ready to install", "ready", Snap("ready", "1.2.7"), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "重启并更新"})},
      {"restarting", "ready", Snap("restarting", "1.2.7"), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>", "检查更新>"})},
      {"installed by the package manager", "ready", SystemManaged(), true, false, false,
       with({"打开青柚盒>", "-", "[x]显示悬浮球", "开机自启", "设置>",
             "(新版由系统的软件包管理送来)"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMode(c.mode);
    SetTemporary(c.temporary);
    // The tick follows the system's autostart entry, so the row sets that and not the snapshot's
    // setting. Both branches are needed because the service keeps its state from row to row.
    if (c.autostart) {
      ASSERT_TRUE(autostartService.Enable("com.corvella.life", {"--autostart"}).ok());
    } else {
      ASSERT_TRUE(autostartService.Disable().ok());
    }
    bridge::Snapshot s = c.snapshot;
    s.settings.is_ball_visible = c.ballSetting;
    // The record outlives the row; without clearing it the size check would fail from the second
    // row on.
    opened.clear();
    // The snapshot has to be complete here, as the menu is given it when built and this test sends
    // no Refresh.
    auto t = Make(s);
    RightClick();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(Describe(opened[0].items), c.items);
    // The desktop's own menu, built afresh as it opens: the same items.
    ASSERT_TRUE(icon->OpenDesktopMenu());
    tasks.Drain();
    EXPECT_EQ(Describe(icon->MenuEntries()), AsDesktopDraws(c.items));
    // The items the page cannot choose have no action; all others have one.
    for (const auto& i : opened[0].items) {
      EXPECT_EQ(static_cast<bool>(i.run), !i.is_separator && !i.is_disabled) << i.label;
    }
  }
}

TEST_F(TrayMenuTest, ClicksAndItemsRunTheApplicationsActions) {
  SetMode("signed_out");
  auto t = Make(Snap());
  ASSERT_TRUE(icon->Click({host::TrayClick::Button::Primary, std::nullopt}));
  EXPECT_TRUE(ran.empty()) << "the click's work runs on a task of its own";
  tasks.Drain();
  EXPECT_EQ(ran, (Strings{"ShowMain"}));
  EXPECT_TRUE(opened.empty());

  ran.clear();
  Choose("登录");
  // No Refresh follows, yet the next opening offers 打开青柚盒 in place of 登录: the menu asks the ball
  // for its report as it opens.
  SetMode("ready");
  Choose("打开青柚盒");
  Choose("设置");
  Choose("检查更新");
  Choose("开机自启");
  Choose("退出");
  // Signing in opens the main window at a path, while 打开青柚盒 only shows it. The fake ChangeSettings
  // leaves the autostart entry alone, so that entry is still off after this.
  EXPECT_EQ(ran, (Strings{"OpenMain /", "ShowMain", "OpenMain /life/settings#settings-desktop",
                          "CheckUpdate", "ChangeSettings autostart on", "Quit"}));
  // The entry was switched on outside the shell since: the menu shows it, and the item
  // switches it off.
  ASSERT_TRUE(autostartService.Enable("com.corvella.life", {"--autostart"}).ok());
  ran.clear();
  Choose("开机自启");
  // Position 3 follows the open item, the line and the ball switch.
  EXPECT_EQ(Describe(opened.back().items)[3], "[x]开机自启");
  EXPECT_EQ(ran, (Strings{"ChangeSettings autostart off"}));

  t->Refresh(Snap("ready", "1.2.7"));
  ran.clear();
  Choose("重启并更新");
  EXPECT_EQ(ran, (Strings{"InstallUpdate"}));
}

TEST_F(TrayMenuTest, TheDesktopsOwnMenuRunsTheSameActionsAndOnlyInTheListItWasChosenIn) {
  SetMode("ready");
  auto t = Make(Snap());
  // The icon has the menu before anyone opens it, for trays that read it at once.
  ASSERT_EQ(Describe(icon->MenuEntries()),
            (Strings{"打开青柚盒", "-", "[x]显示悬浮球", "[ ]开机自启", "设置", "检查更新", "-", "退出"}));
  auto choose = [&](const std::string& label) {
    // The desktop names a choice by its position, so the list is opened and drained first and the
    // index taken from the entries as they stand then.
    ASSERT_TRUE(icon->OpenDesktopMenu());
    tasks.Drain();
    auto entries = icon->MenuEntries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].label == label) {
        ASSERT_TRUE(icon->ChooseInDesktopMenu(i));
        tasks.Drain();
        return;
      }
    }
    ADD_FAILURE() << "no entry " << label;
  };
  for (const char* label : {"打开青柚盒", "设置", "检查更新", "开机自启", "显示悬浮球", "退出"}) {
    choose(label);
  }
  // The ball was showing, so its switch asks for off; the autostart entry was off, so its switch
  // asks for on.
  EXPECT_EQ(ran, (Strings{"ShowMain", "OpenMain /life/settings#settings-desktop", "CheckUpdate",
                          "ChangeSettings autostart on", "ChangeSettings ball off", "Quit"}));

  // The same state again is no new list: the desktop hears nothing.
  std::uint64_t revision = icon->MenuRevision();
  t->Refresh(Snap());
  EXPECT_EQ(icon->MenuRevision(), revision);
  // A choice made in a list that changed since (检查更新 became 重启并更新 at its
  // place) does nothing.
  t->Refresh(Snap("ready", "1.2.7"));
  // Proves that the list was replaced; otherwise the choice below would not be an outdated one.
  ASSERT_GT(icon->MenuRevision(), revision);
  ran.clear();
  // The second argument is the revision the choice was made in. Position 5 held 检查更新 then and
  // holds 重启并更新 now, so going by position alone would start an installation nobody chose.
  ASSERT_TRUE(icon->ChooseInDesktopMenu(5, revision));
  tasks.Drain();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Logged("托盘菜单在选择前变了，这次选择不算"), 1);
  // The same position without the old revision does run, which shows that the refusal above came
  // from the revision and not from the item.
  ASSERT_TRUE(icon->ChooseInDesktopMenu(5));
  tasks.Drain();
  EXPECT_EQ(ran, (Strings{"InstallUpdate"}));

  // The download label cannot be chosen.
  t->Refresh(Snap("downloading", "1.2.7", 42));
  ran.clear();
  // The icon accepts the choice and returns true; it is the disabled item that has nothing to run.
  ASSERT_TRUE(icon->ChooseInDesktopMenu(5));
  tasks.Drain();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Describe(icon->MenuEntries())[5], "(正在下载新版 1.2.7（42%）)");
}

TEST_F(TrayMenuTest, OpensAtThePointerWithTheBallsThemeAndNotAgainWithin300ms) {
  SetMode("ready", 0, 0, "night");
  auto t = Make(Snap());
  RightClick();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at, (Point{1500, 1040}));
  EXPECT_EQ(opened[0].theme, "night");

  clock.Advance(std::chrono::milliseconds(200));
  RightClick();
  EXPECT_EQ(opened.size(), 1u) << "200 ms after the first";
  // The guard counts from the last opening, not the last click. Had the ignored click at 200 ms
  // restarted it, this one would come only 100 ms later and be ignored too.
  clock.Advance(std::chrono::milliseconds(100));
  RightClick();
  EXPECT_EQ(opened.size(), 2u) << "300 ms after the first";

  // A pointer that cannot be read: the corner, as the desktop has no better place.
  desktop.FailPointer("没有指针");
  // Clears the guard left by the previous opening, so that only the failing pointer affects this
  // click.
  clock.Advance(std::chrono::seconds(1));
  RightClick();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].at, (Point{0, 0}));
}

TEST_F(TrayMenuTest, AnAutostartEntryThatCannotBeReadShowsAsOff) {
  SetMode("ready");
  bridge::Snapshot s = Snap();
  // The saved setting says on, so the unticked item below shows that the setting does not stand in
  // for an entry that cannot be read.
  s.settings.is_autostart = true;
  auto t = Make(s);
  // Fails only after the menu is built, so the one log line counted below belongs to the click.
  autostartService.FailWith("读不了");
  RightClick();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(Describe(opened[0].items)[3], "开机自启");
  EXPECT_EQ(Logged("读开机自启状态失败，托盘里按没开显示"), 1);
  EXPECT_EQ(Logged("error=读不了"), 1) << sink->Lines().back();
}

TEST_F(TrayMenuTest, ShowBallTurnsTheSettingOrEndsTheTemporaryHiding) {
  struct Case {
    std::string name;
    bool setting, temporary;
    Strings changes;
    // Counts calls of SetTemporarilyHidden(false), also when the ball was not hidden. That is why
    // turning the setting on expects 1 even without a temporary hiding.
    int reveals;
  };
  const std::vector<Case> cases = {
      {"showing: the setting goes off", true, false, {"ChangeSettings ball off"}, 0},
      {"hidden for now: it comes back, the setting stays", true, true, {}, 1},
      {"setting off: on, and no hiding left", false, false, {"ChangeSettings ball on"}, 1},
      {"both: on, and back", false, true, {"ChangeSettings ball on"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMode("ready");
    SetTemporary(c.temporary);
    bridge::Snapshot s = Snap();
    s.settings.is_ball_visible = c.setting;
    auto t = Make(s);
    ran.clear();
    // The ball is shared by all rows, so each compares the difference and not the total.
    int before = Reveals();
    Choose("显示悬浮球");
    EXPECT_EQ(ran, c.changes);
    EXPECT_EQ(Reveals() - before, c.reveals);
  }

  // A change that fails is logged and nothing else happens.
  failChange = "写设置文件：磁盘满了";
  SetTemporary(false);
  auto t = Make(Snap());
  int before = Reveals();
  Choose("显示悬浮球");
  EXPECT_EQ(Logged("托盘改设置没成功"), 1);
  // The failed change must not touch the temporary hiding either.
  EXPECT_EQ(Reveals(), before);
}

// Calls the text functions directly, without a menu. The counts appear for ready and readonly, the
// progress line for downloading and verifying; the two are independent, so a signed-out user still
// sees a download.
TEST_F(TrayMenuTest, TooltipTexts) {
  struct Case {
    std::string mode;
    bridge::Snapshot snapshot;
    std::string tooltip;
  };
  bridge::Snapshot noVersion = Snap();
  // With no version the name stands alone, without a trailing space.
  noVersion.shell_version = "";
  const std::vector<Case> cases = {
      {"", Snap(), "青柚盒 1.2.6"},
      {"", noVersion, "青柚盒"},
      {"ready", Snap(), "青柚盒 1.2.6\n今天待办 3 · 快到期 1"},
      {"readonly", Snap("checking"), "青柚盒 1.2.6\n今天待办 3 · 快到期 1"},
      {"signed_out", Snap(), "青柚盒 1.2.6"},
      {"no_personal_space", Snap(), "青柚盒 1.2.6"},
      {"ready", Snap("downloading", "1.2.7", 42),
       "青柚盒 1.2.6\n今天待办 3 · 快到期 1\n正在下载新版 1.2.7（42%）"},
      {"signed_out", Snap("downloading"), "青柚盒 1.2.6\n正在下载新版…"},
      {"", Snap("verifying", "1.2.7"), "青柚盒 1.2.6\n正在校验新版 1.2.7…"},
      {"", Snap("ready", "1.2.7"), "青柚盒 1.2.6"},
  };
  for (const Case& c : cases) {
    BallStatusArgs report;
    report.mode = c.mode;
    report.due_tasks = 3;
    report.due_soon = 1;
    EXPECT_EQ(trayTooltip("青柚盒", c.snapshot, report), c.tooltip) << c.mode;
  }
  // A report without counts counts nothing.
  BallStatusArgs bare;
  bare.mode = "ready";
  EXPECT_EQ(trayTooltip("青柚盒", Snap(), bare), "青柚盒 1.2.6\n今天待办 0 · 快到期 0");
  // Without a version its leading space goes as well. A phase with nothing to report gives an
  // empty text even when a version and a percentage are passed.
  EXPECT_EQ(updateProgressLabel("downloading", "", 7, "x"), "正在下载新版（7%）");
  EXPECT_EQ(updateProgressLabel("idle", "1.2.7", 7, ""), "");
}

TEST_F(TrayMenuTest, EveryPublicationRefreshesTheTooltipAndTheOpenMenu) {
  SetMode("ready", 4, 2);
  auto t = Make(Snap());
  EXPECT_EQ(icon->Tooltip(), "青柚盒 1.2.6\n今天待办 4 · 快到期 2");
  // Building the menu has already set a tooltip, so the changes are counted from here.
  int changes = icon->TooltipChanges();
  // Drops anything handed over while the menu was built, so that the size check below sees one
  // Refresh.
  updated.clear();

  t->Refresh(Snap("downloading", "1.2.7", 42));
  EXPECT_EQ(icon->Tooltip(), "青柚盒 1.2.6\n今天待办 4 · 快到期 2\n正在下载新版 1.2.7（42%）");
  ASSERT_EQ(updated.size(), 1u) << "handed to the menu window, which takes them if the tray's "
                                   "menu is open";
  EXPECT_EQ(Describe(updated[0])[5], "(正在下载新版 1.2.7（42%）)");
  t->Refresh(Snap("downloading", "1.2.7", 43));
  EXPECT_EQ(Describe(updated.back())[5], "(正在下载新版 1.2.7（43%）)");

  // The ball's counts come with the next publication; the same text is no change.
  SetMode("ready", 5, 2);
  t->Refresh(Snap("downloading", "1.2.7", 43));
  t->Refresh(Snap("downloading", "1.2.7", 43));
  EXPECT_EQ(icon->Tooltip(), "青柚盒 1.2.6\n今天待办 5 · 快到期 2\n正在下载新版 1.2.7（43%）");
  // Four refreshes make three changes: 42%, then 43%, then the count going from 4 to 5. The last
  // repeats the text before it and is not counted.
  EXPECT_EQ(icon->TooltipChanges(), changes + 3);
}

TEST_F(TrayMenuTest, ADesktopWithoutATrayIsLoggedAndTheMenuStillFollows) {
  unavailable = "会话总线上没有托盘";
  auto t = Make(Snap());
  // An empty reason means that the tray is available.
  icon->SetUnavailable("");
  tasks.Drain();
  EXPECT_EQ(Logged("托盘出现了，关主窗口时收进托盘"), 1);
  // A tray that appears is only logged; TrayLost runs when one goes away.
  EXPECT_TRUE(ran.empty());
  icon->SetUnavailable("托盘宿主没有登记");
  tasks.Drain();
  EXPECT_EQ(Logged("桌面没有托盘了，关主窗口时改为最小化"), 1);
  EXPECT_EQ(ran, (Strings{"TrayLost"})) << "a main window hidden into it comes back";
}

}  // namespace
}  // namespace cvl::tray
