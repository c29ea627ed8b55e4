/*
 * Checks how an update state becomes the dialog's text and buttons, and how the dialog behaves
 * around it. The first test calls the pure view functions from a table. The fixture then drives a
 * real dialog on an in-memory desktop: the test plays the page by posting its JSON answers, plays
 * the updater through two injected actions and Refresh, and reads back what was sent to the dialog
 * page and the tip page. Two numbers order everything: seq names one showing of the dialog, and
 * generation says which update state is newer. Received and Tips empty what they read, so a bare
 * call discards earlier output before the next step.
 */
#include "windows/update_window.h"

#include <gtest/gtest.h>

#include "windows/popup_fixture.h"

namespace cvl::windows {
namespace {

using namespace std::chrono_literals;
using bridge::UpdateState;
using testing::Asset;
using testing::kWork;
using Strings = std::vector<std::string>;

// Generation stays 0 where only the view functions are tested; tests that feed a live dialog pass
// rising values, because the dialog drops a state older than the one it holds.
UpdateState St(std::string phase, std::string version = "",
               std::optional<std::int64_t> progress = std::nullopt, std::string message = "",
               std::uint64_t generation = 0) {
  return UpdateState{std::move(phase), std::move(version), progress, std::move(message),
                     generation};
}

// The expected views are compared whole, so a field that leaks from one phase into another, such
// as a percentage or a busy flag, fails the case.
TEST(UpdateDialogView, EveryPhase) {
  const std::vector<std::string> notes = {"一", "二"};
  const DialogButton ok{"close", "好的", true};
  struct Case {
    const char* name;
    UpdateState state;
    // Takes precedence over the phase: the first two cases share the same "ready" state, yet with
    // true the result is the notes view with the single close button and no install.
    bool releaseNotes;
    DialogView want;
  };
  const std::string v = "当前版本 1.2.6";
  const Case cases[] = {
      {"ReleaseNotes",
       St("ready", "1.2.7"),
       true,
       {"latest", "已更新到新版本", v, "", {}, false, notes, {ok}}},
      {"Ready",
       St("ready", "1.2.7"),
       false,
       {"ready",
        "新版本 1.2.7 已下好",
        v,
        "点「重启并更新」换上；离开电脑时也会自动换上",
        {},
        false,
        {},
        {{"install", "重启并更新", true}, {"close", "稍后", false}}}},
      {"Checking", St("checking"), false, {"checking", "正在检查更新", v, "", {}, true, {}, {ok}}},
      {"Verifying",
       St("verifying", "1.2.7"),
       false,
       {"found", "发现新版本 1.2.7", v, "正在校验…", {}, true, {}, {ok}}},
      {"Restarting",
       St("restarting", "1.2.7"),
       false,
       {"ready", "正在换上新版本 1.2.7", v, "", {}, true, {}, {}}},
      {"Downloading37",
       St("downloading", "1.2.7", 37),
       false,
       {"found",
        "发现新版本 1.2.7",
        v,
        "正在下载 37%",
        37,
        false,
        {},
        {{"close", "后台下载", true}}}},
      {"DownloadingNoPercent",
       St("downloading", "1.2.7"),
       false,
       {"found", "发现新版本 1.2.7", v, "正在下载…", {}, false, {}, {{"close", "后台下载", true}}}},
      {"Failed",
       St("idle", "", std::nullopt, "检查更新没成功，稍后会再试"),
       false,
       {"failed",
        "更新没成功",
        v,
        "检查更新没成功，稍后会再试",
        {},
        false,
        {},
        {{"retry", "重试", true}, {"close", "关闭", false}}}},
      {"Latest", St("idle"), false, {"latest", "已是最新版本", v, "", {}, false, notes, {ok}}},
      // Installed by the system's package manager: no failure and nothing to retry.
      {"SystemManaged",
       [] {
         // St has no parameter for this flag, so it is set afterwards. Phase and message equal
         // those of the Latest case, which shows that the flag alone changes the title and body
         // and removes the notes.
         UpdateState st = St("idle", "", std::nullopt, "");
         st.is_system_managed = true;
         return st;
       }(),
       false,
       {"latest", "新版由系统的软件包管理送来", v, kMsgSystemManaged, {}, false, {}, {ok}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Notes are passed in for every case but expected back only in ReleaseNotes and Latest, so the
    // view decides when they show.
    EXPECT_EQ(updateDialogView("1.2.6", c.state, notes, c.releaseNotes), c.want);
  }
  EXPECT_EQ(newVersionTitle("发现", "1.2.7", ""), "发现新版本 1.2.7");
  // With no version the title must also lose the space that would stand before it.
  EXPECT_EQ(newVersionTitle("", "", ""), "新版本");
  // A tip exists only for an end worth telling: a version that is ready, or idle with a failure
  // message. Plain idle and a running download give nullopt.
  EXPECT_EQ(finishTip(St("ready", "1.2.7")),
            (FinishTip{"新版本 1.2.7 已下好", "点托盘「重启并更新」换上；离开电脑时也会自动换上"}));
  EXPECT_EQ(finishTip(St("idle", "", std::nullopt, "坏了")), (FinishTip{"更新没成功", "坏了"}));
  EXPECT_EQ(finishTip(St("idle")), std::nullopt);
  EXPECT_EQ(finishTip(St("downloading", "1.2.7", 3)), std::nullopt);
}

// Runs the dialog together with a real tip window, so that a tip can be observed as a script sent
// to the tip page.
class UpdateDialogTest : public testing::PopupTest {
 protected:
  // The tip window is made first because the dialog receives a raw pointer to it. The members keep
  // that order, so on destruction the fixture lets go of the dialog before the tips.
  UpdateDialogTest() {
    auto t = NewTipWindow(Deps());
    EXPECT_TRUE(t.ok());
    tips = *t;
    tipWindow = app.Get("tip");
    UpdateDialogActions actions;
    // The lambda reads the fixture's fields when it is called, so a test can change the outcome
    // after construction. The hook runs before the return, which lets a test publish a state while
    // the check is still under way.
    actions.check = [this]() -> Result<UpdateState> {
      ++checks;
      if (duringCheck) duringCheck();
      if (checkError) return Error("正在换新版");
      return answer;
    };
    actions.install = [this] { ++installs; };
    auto made = UpdateDialog::New(Deps(), tips.get(), actions, "1.2.6");
    EXPECT_TRUE(made.ok());
    dialog = *made;
    receive = [this](const std::string& m, const std::optional<host::OriginInfo>& o) {
      dialog->Receive(m, o);
    };
    Attach("update", "/update.html");
    // The tip page is up and answers nothing: what it was asked to show is enough.
    tipWindow->SetPageReady(true);
    // Reports the tip page as ready so that tips are rendered at once instead of waiting; the
    // scripts this causes are then thrown away, and Tips starts empty.
    tips->Receive(R"({"type":"ready"})", testing::FromAssetPage("/tip.html"));
    tipWindow->TakeScripts();
  }

  Strings Received() { return PopupTest::Received(kUpdateReceiver); }
  // The tips asked for since the last call.
  Strings Tips() {
    Strings out;
    for (const auto& s : tipWindow->TakeScripts()) {
      auto at = s.find("\"title\":");
      // Cuts from the title to just before the script's last character, so the text still ends
      // with the message's closing brace, as the expected strings do.
      if (at != std::string::npos) out.push_back(s.substr(at, s.size() - at - 1));
    }
    return out;
  }

  // Answers the render of showing `seq` as the page does.
  void Answer(std::int64_t seq) {
    const std::string n = std::to_string(seq);
    // The order matters: the measurement gives the window its size and place, and "placed" then
    // confirms that the card has been laid out there.
    Post(R"({"type":"measured","seq":)" + n + R"(,"width":440,"height":520})");
    Post(R"({"type":"placed","seq":)" + n + "}");
  }
  void Press(std::int64_t seq, const std::string& button) {
    Post(R"({"type":"press","seq":)" + std::to_string(seq) + R"(,"button":")" + button + "\"}");
  }
  // The view of the last render received.
  static std::string ViewOf(const Strings& received) {
    // Searches from the back, since a place or clear message may follow the render.
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      auto at = it->find("\"view\":");
      // Skips the 7 characters of the key and drops the final brace of the message. In {"view":{}}
      // the key is at 1 and the size is 11, so 2 characters from 8 give {}. This needs the view to
      // be the last field.
      if (at != std::string::npos) return it->substr(at + 7, it->size() - at - 8);
    }
    return "<none>";
  }

  std::shared_ptr<TipWindow> tips;
  std::shared_ptr<testing::MemoryWindow> tipWindow;
  std::shared_ptr<UpdateDialog> dialog;
  Result<UpdateState> answer = UpdateState{"checking", "", {}, "", 1};
  bool checkError = false;
  std::function<void()> duringCheck;
  int checks = 0, installs = 0;
};

TEST_F(UpdateDialogTest, OpensCentredWithTheCheckAndFollowsTheStateUntilNothingIsNew) {
  const host::WindowOptions& o = window->options();
  EXPECT_EQ(o.title, "检查更新");
  EXPECT_EQ(o.url, "/update.html");
  EXPECT_EQ(o.width, 460);
  EXPECT_EQ(o.height, 400);
  EXPECT_FALSE(o.always_on_top);
  EXPECT_TRUE(o.drag_regions);

  dialog->SetTheme("night");
  dialog->Open();
  // The check starts on opening, without waiting for the page; only the render is held back.
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(Received().empty()) << "the page is not ready yet";
  PageLoads();
  Strings got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0],
      R"({"type":"render","seq":1,"theme":"night","view":{"icon":"checking","title":"正在检查更新",)"
      R"("version":"当前版本 1.2.6","is_busy":true,"buttons":[{"code":"close","label":"好的","is_primary":true}]}})");
  // The window becomes 440 + 2 * 20 = 480 by 520 + 2 * 20 = 560, so it is centred at (1920 - 480)
  // / 2 = 720 and (1040 - 560) / 2 = 240.
  Answer(1);
  // Centred in the work area of 1920 by 1040, 20 px of margin around the card.
  EXPECT_EQ(window->PhysicalBounds(), (Rect{720, 240, 480, 560}));
  // Where no compositing manager runs, only the card with its 16 px corners shows.
  EXPECT_EQ(window->ClipRegion(),
            host::InputRegion(PanelShapes(20, 20, 440, 520, kDialogPanelRadius)));
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(window->FocusCount(), 1);
  EXPECT_EQ(Received(), (Strings{R"({"type":"place","seq":1,"x":20,"y":20})"}));

  // The user drags it away; a new state re-renders in place.
  window->SetPhysicalBounds(Rect{100, 100, 480, 560});
  dialog->Refresh(St("idle", "", std::nullopt, "", 2));
  got = Received();
  EXPECT_NE(ViewOf(got).find(R"("title":"已是最新版本")"), std::string::npos) << ViewOf(got);
  EXPECT_NE(ViewOf(got).find(R"("notes":[")"), std::string::npos) << "the running version's notes";
  // Still showing 1: a new state in an open dialog renders again under the same seq.
  Answer(1);
  EXPECT_EQ(window->PhysicalBounds(), (Rect{100, 100, 480, 560})) << "same size: it stays";
  Received();
  // The dialog was in front: no tip.
  EXPECT_TRUE(Tips().empty());
  // The same state again draws nothing.
  dialog->Refresh(St("idle", "", std::nullopt, "", 2));
  EXPECT_TRUE(Received().empty());
}

TEST_F(UpdateDialogTest, AnAnswerOlderThanAPublicationNeverOverwritesIt) {
  PageLoads();
  // The check fails at once, and its publication overtakes the check's own answer.
  answer = UpdateState{"checking", "", {}, "", 7};
  // Generation 8 arrives while the check that will answer with 7 is still running, so when Open
  // gets its answer the dialog already holds a newer state and must keep it.
  duringCheck = [&] {
    dialog->Refresh(St("idle", "", std::nullopt, "检查更新没成功，稍后会再试", 8));
  };
  dialog->Open();
  Strings got = Received();
  EXPECT_NE(ViewOf(got).find(R"("icon":"failed")"), std::string::npos) << ViewOf(got);
  Answer(1);
  Received();
  // An older publication arriving late changes nothing either.
  dialog->Refresh(St("checking", "", std::nullopt, "", 7));
  EXPECT_TRUE(Received().empty());
  // And no tip comes later for a check that had already ended.
  Press(1, "close");
  dialog->Refresh(St("idle", "", std::nullopt, "", 9));
  EXPECT_TRUE(Tips().empty());
}

TEST_F(UpdateDialogTest, ACheckThatEndsUnseenLeavesOneTip) {
  struct Case {
    const char* name;
    UpdateState end;
    Strings tips;
  };
  const Case cases[] = {
      {"Ready",
       St("ready", "1.2.7", std::nullopt, "", 5),
       {R"("title":"新版本 1.2.7 已下好","body":"点托盘「重启并更新」换上；离开电脑时也会自动换上"})"}},
      {"Failed",
       St("idle", "", std::nullopt, "新版没有下载完整或没通过校验，已删掉，旧版照用", 5),
       {R"("title":"更新没成功","body":"新版没有下载完整或没通过校验，已删掉，旧版照用"})"}},
      {"NothingNew", St("idle", "", std::nullopt, "", 5), {}},
  };
  PageLoads();
  std::int64_t seq = 0;
  // Runs on across the cases, because the same dialog remembers the last generation it took. The
  // first case uses 1 to 4 and the second starts at 5; the 5 written in the table is overwritten.
  std::uint64_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = UpdateState{"downloading", "1.2.7", 0, "", ++gen};
    dialog->Open();
    ++seq;
    Answer(seq);
    Received();
    Press(seq, "close");  // "后台下载"
    EXPECT_FALSE(window->IsVisible());
    UpdateState progress{"downloading", "1.2.7", 50, "", ++gen};
    dialog->Refresh(progress);
    UpdateState end = c.end;
    end.generation = ++gen;
    dialog->Refresh(end);
    EXPECT_EQ(Tips(), c.tips);
    // Once only.
    end.generation = ++gen;
    // A failure gets a changed text, so that it is a new state and not a repeat; the other ends
    // differ in generation alone.
    end.message += end.message.empty() ? "" : "。";
    dialog->Refresh(end);
    EXPECT_TRUE(Tips().empty());
    clock.Advance(10s);
  }
}

TEST_F(UpdateDialogTest, ReleaseNotesOnceAndOpenSwitchesToTheState) {
  PageLoads();
  dialog->ShowReleaseNotes();
  Strings got = Received();
  EXPECT_NE(ViewOf(got).find(R"("title":"已更新到新版本")"), std::string::npos) << ViewOf(got);
  EXPECT_EQ(checks, 0) << "the notes start no check";
  Answer(1);
  Received();
  // Never over an open dialog.
  dialog->ShowReleaseNotes();
  EXPECT_TRUE(Received().empty());
  // Opening switches the same showing to the state and brings it to the front.
  const int focused = window->FocusCount();
  // The window is already placed, so Open brings it forward at once, without another answer from
  // the page.
  dialog->Open();
  got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("seq":1)"), std::string::npos);
  EXPECT_NE(ViewOf(got).find(R"("icon":"checking")"), std::string::npos);
  EXPECT_EQ(window->FocusCount(), focused + 1);
}

TEST_F(UpdateDialogTest, ButtonsDoWhatTheyOfferAndNothingElse) {
  PageLoads();
  answer = UpdateState{"ready", "1.2.7", {}, "", 3};
  dialog->Open();
  Answer(1);
  Received();
  // A button the state does not offer, and a stale showing, are ignored.
  Press(1, "retry");
  // No showing 2 exists yet, so the press is dropped although "ready" does offer install.
  Press(2, "install");
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(window->IsVisible());
  // In "restarting" nothing is offered.
  dialog->Refresh(St("restarting", "1.2.7", std::nullopt, "", 4));
  EXPECT_NE(ViewOf(Received()).find(R"("buttons":[])"), std::string::npos);
  Press(1, "install");
  EXPECT_EQ(installs, 0);
  // Back to ready: install hides without handing the foreground back.
  dialog->Refresh(St("ready", "1.2.7", std::nullopt, "", 5));
  Press(1, "install");
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(window->IsVisible());
  // Long enough for a delayed handback to have happened, had one been scheduled.
  clock.Advance(1s);
  EXPECT_NE(Foreground(), kWork);

  // Retry checks again and keeps the dialog open; the check's error is logged.
  app.fake_desktop().SetForeground(kWork);
  answer = UpdateState{"idle", "", {}, "检查更新没成功，稍后会再试", 6};
  dialog->Open();
  Answer(2);
  Received();
  checkError = true;
  Press(2, "retry");
  // One check for each of the two openings and one for the retry.
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(sink->Find("「检查更新」没办").size(), 1u);
  EXPECT_NE(ViewOf(Received()).find(R"("icon":"failed")"), std::string::npos);
  // Close hands the foreground back.
  Press(2, "close");
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), kWork);
}

TEST_F(UpdateDialogTest, MessagesFromAnotherPageAreDropped) {
  // Posts directly to name the tip page as the sender. Draining runs the queued handling before
  // the log is read.
  window->PostFromPage(R"({"type":"ready"})", testing::FromAssetPage("/tip.html"));
  tasks.Drain();
  EXPECT_EQ(sink->Find("更新弹窗收到不是弹窗页发的消息，已丢弃").size(), 1u);
  // Sent from the dialog's own page, so it passes the sender check and fails at parsing, which
  // logs a different warning.
  Post("{");
  EXPECT_EQ(sink->Find("弹窗页的消息解不开").size(), 1u);
}

}  // namespace
}  // namespace cvl::windows
