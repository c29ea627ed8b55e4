// The tray in the whole application on the in-memory host: the icon's clicks reach
// the main window and the shell's menu, the menu's choice reaches settings.json, every
// publication reaches the tooltip, and a desktop without a tray keeps the main window
// where the user can find it.
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "profile/profile.h"

namespace cvl::app::testing {
namespace {

using host::TrayClick;

class TrayAppTest : public AppTest {
 protected:
  host::memory::MemoryTray& Icon() { return mem->fake_services().tray; }
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      tasks.Drain();
      mem->DrainUi();
    }
  }
  // The page's part of one showing of the menu: it measures, is placed and shown.
  void PageShows(std::int64_t seq, const std::shared_ptr<MemoryWindow>& menu) {
    const std::string n = std::to_string(seq);
    menu->PostFromPage(R"({"type":"measured","seq":)" + n +
                       R"(,"main":{"width":180,"height":230}})");
    Settle();
    menu->PostFromPage(R"({"type":"placed","seq":)" + n + "}");
    Settle();
  }
  // The item runs once the foreground went back, which the hand-back waits for.
  void HandBack() {
    for (int i = 0; i < 10; ++i) {
      clock.Advance(std::chrono::milliseconds(100));
      Settle();
    }
  }
  std::string Scripts(const std::shared_ptr<MemoryWindow>& w) {
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
};

TEST_F(TrayAppTest, ClicksShowTheMainWindowAndTheMenuTogglesTheBallInTheSettingsFile) {
  BootStarted();
  ASSERT_TRUE(Icon().IsShown());
  EXPECT_EQ(Icon().Tooltip().rfind("青柚盒", 0), 0u) << Icon().Tooltip();
  auto main = mem->Get("main");
  auto menu = mem->Get("menu");
  main->Hide();
  Settle();
  ASSERT_TRUE(Icon().Click({TrayClick::Button::Primary, std::nullopt}));
  Settle();
  EXPECT_TRUE(main->IsVisible());

  menu->PostFromPage(R"({"type":"ready"})");
  Settle();
  menu->TakeScripts();
  mem->fake_desktop().SetPointer({1500, 1000});
  ASSERT_TRUE(Icon().Click({TrayClick::Button::Secondary, std::nullopt}));
  Settle();
  std::string render = Scripts(menu);
  EXPECT_NE(render.find(R"("type":"render","seq":1)"), std::string::npos) << render;
  EXPECT_NE(render.find(R"({"id":"2","label":"显示悬浮球","is_checked":true})"), std::string::npos)
      << render;
  PageShows(1, menu);
  ASSERT_TRUE(menu->IsVisible());
  Rect at = menu->PhysicalBounds();
  EXPECT_LE(std::abs(at.x - 1500), 250) << "opened at the pointer";
  EXPECT_LE(std::abs(at.y - 1000), 330);

  menu->PostFromPage(R"({"type":"choose","seq":1,"id":"2"})");
  Settle();
  HandBack();
  EXPECT_FALSE(menu->IsVisible());
  EXPECT_NE(SettingsText().find(R"("is_ball_visible": false)"), std::string::npos)
      << SettingsText();
  EXPECT_EQ(ball->count("Conceal setting"), 1);

  // The publication brings the new setting to the tray; the next choice turns it on.
  clock.Advance(std::chrono::milliseconds(400));
  Settle();
  ASSERT_TRUE(Icon().Click({TrayClick::Button::Secondary, std::nullopt}));
  Settle();
  render = Scripts(menu);
  EXPECT_NE(render.find(R"({"id":"2","label":"显示悬浮球"})"), std::string::npos) << render;
  PageShows(2, menu);
  menu->PostFromPage(R"({"type":"choose","seq":2,"id":"2"})");
  Settle();
  HandBack();
  EXPECT_NE(SettingsText().find(R"("is_ball_visible": true)"), std::string::npos) << SettingsText();
  EXPECT_EQ(ball->count("Reveal setting"), 1);
  EXPECT_EQ(ball->count("SetTemporarilyHidden false"), 1);
}

TEST_F(TrayAppTest, EveryPublicationRefreshesTheTooltip) {
  BootStarted();
  bridge::protocol::BallStatusArgs report;
  report.mode = "ready";
  report.due_tasks = 4;
  report.due_soon = 2;
  ball->ApplyStatus(report);
  app->status()->Publish();
  clock.Advance(std::chrono::milliseconds(100));
  Settle();
  std::string head = "青柚盒";
  if (!profile::kShellVersion.empty()) head += " " + std::string(profile::kShellVersion);
  EXPECT_EQ(Icon().Tooltip(), head + "\n今天待办 4 · 快到期 2");
}

TEST_F(TrayAppTest, WithoutATrayClosingMinimisesTheMainWindowWithoutTheTip) {
  onHost = [](MemoryApplication& m) {
    m.fake_services().tray.SetUnavailable("会话总线上没有托盘");
  };
  BootStarted();
  auto main = mem->Get("main");
  auto tip = mem->Get("tip");
  tip->PostFromPage(R"({"type":"ready"})");
  Settle();
  tip->TakeScripts();
  ASSERT_TRUE(main->IsVisible());

  main->Close();
  Settle();
  EXPECT_FALSE(main->IsClosed());
  EXPECT_TRUE(main->IsMinimised()) << "it stays in the task bar";
  EXPECT_EQ(Scripts(tip), "");
  EXPECT_EQ(SettingsText().find(R"("has_seen_close_tip": true)"), std::string::npos);

  // A tray comes: closing goes there again, with the tip.
  Icon().SetUnavailable("");
  Settle();
  main->Show();
  Settle();
  main->Close();
  Settle();
  EXPECT_FALSE(main->IsVisible());
  EXPECT_FALSE(main->IsMinimised());
  EXPECT_NE(Scripts(tip).find("青柚盒还在托盘里"), std::string::npos);

  // The tray goes away while the window is in it: it comes back minimised, never lost.
  Icon().SetUnavailable("托盘宿主没有登记");
  Settle();
  EXPECT_TRUE(main->IsVisible());
  EXPECT_TRUE(main->IsMinimised());
}

// The desktop draws the menu itself: the same items, and a choice reaches settings.json
// as the shell's own menu does.
TEST_F(TrayAppTest, TheDesktopsOwnMenuChangesTheSettingsFile) {
  BootStarted();
  ASSERT_TRUE(Icon().OpenDesktopMenu());
  Settle();
  std::vector<std::string> labels;
  for (const auto& e : Icon().MenuEntries()) labels.push_back(e.is_separator ? "-" : e.label);
  ASSERT_EQ(labels, (std::vector<std::string>{"打开青柚盒", "-", "显示悬浮球", "开机自启", "设置",
                                              "检查更新", "-", "退出"}));
  EXPECT_TRUE(Icon().MenuEntries()[2].is_checked);
  ASSERT_TRUE(Icon().ChooseInDesktopMenu(2));
  Settle();
  EXPECT_NE(SettingsText().find(R"("is_ball_visible": false)"), std::string::npos)
      << SettingsText();
  EXPECT_EQ(ball->count("Conceal setting"), 1);
  // The publication unticks it in the desktop's menu.
  clock.Advance(std::chrono::milliseconds(400));
  Settle();
  EXPECT_FALSE(Icon().MenuEntries()[2].is_checked);
}

}  // namespace
}  // namespace cvl::app::testing
