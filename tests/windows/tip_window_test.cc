#include "windows/tip_window.h"

#include <gtest/gtest.h>

#include "windows/popup_fixture.h"

namespace cvl::windows {
namespace {

using namespace std::chrono_literals;
using testing::kOther;
using testing::kWork;
using testing::MemoryApplication;
using Strings = std::vector<std::string>;

class TipWindowTest : public testing::PopupTest {
 protected:
  TipWindowTest() {
    auto made = NewTipWindow(Deps());
    EXPECT_TRUE(made.ok());
    tip = *made;
    receive = [this](const std::string& m, const std::optional<host::OriginInfo>& o) {
      tip->Receive(m, o);
    };
    Attach("tip", "/tip.html");
  }

  Strings Received() { return PopupTest::Received(kTipReceiver); }

  // Answers the render of tip `seq` as the page does, with a card of 280 by 60.
  void Answer(std::int64_t seq, std::int64_t width = 280, std::int64_t height = 60) {
    const std::string n = std::to_string(seq);
    Post(R"({"type":"measured","seq":)" + n + R"(,"width":)" + std::to_string(width) +
         R"(,"height":)" + std::to_string(height) + "}");
    Post(R"({"type":"placed","seq":)" + n + "}");
  }

  std::shared_ptr<TipWindow> tip;
};

TEST_F(TipWindowTest, ShowsBottomRightWithoutTheForegroundForFourSeconds) {
  const host::WindowOptions& o = window->options();
  EXPECT_EQ(o.title, "提示");
  EXPECT_EQ(o.url, "/tip.html");
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 120);
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.always_on_top);
  // A notice that never takes the keyboard.
  EXPECT_FALSE(o.accept_focus);
  EXPECT_EQ(o.type_hint, host::WindowTypeHint::Notification);

  // Asked for before the page is ready: rendered once it is.
  tip->ShowTip("青柚盒还在托盘里");
  EXPECT_TRUE(Received().empty());
  PageLoads();
  EXPECT_EQ(
      Received(),
      (Strings{R"({"type":"render","seq":1,"theme":"","title":"青柚盒还在托盘里","body":""})"}));

  Answer(1);
  // Work area 1920 by 1040: the card of 280 by 60 with 20 px around it.
  EXPECT_EQ(window->PhysicalBounds(), (Rect{1600, 940, 320, 100}));
  EXPECT_EQ(Received(), (Strings{R"({"type":"place","seq":1,"x":20,"y":20})"}));
  // Where no compositing manager runs, only the card shows.
  EXPECT_EQ(window->ClipRegion(), host::InputRegion(PanelShapes(20, 20, 280, 60)));
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(app.fake_desktop().ShownWithoutActivating(),
            (std::vector<host::NativeHandle>{window->Handle()}));
  EXPECT_EQ(window->FocusCount(), 0);
  EXPECT_EQ(Foreground(), kWork);

  clock.Advance(3999ms);
  EXPECT_TRUE(window->IsVisible());
  clock.Advance(1ms);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(Received(), (Strings{R"({"type":"clear","seq":1})"}));
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), kWork);
  // Hidden, it costs nothing: no timer is left.
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(TipWindowTest, ABodyGivesSixSecondsAndAPointerOnTheTipKeepsIt) {
  PageLoads();
  tip->SetTheme("night");
  tip->Show("更新好了", "重启后就是新版");
  EXPECT_EQ(
      Received(),
      (Strings{
          R"({"type":"render","seq":1,"theme":"night","title":"更新好了","body":"重启后就是新版"})"}));
  Answer(1);
  const Rect b = window->PhysicalBounds();
  ASSERT_EQ(b, (Rect{1600, 940, 320, 100}));

  clock.Advance(5999ms);
  EXPECT_TRUE(window->IsVisible());
  // At six seconds the pointer rests on the window's top-left corner, which counts.
  app.fake_desktop().SetPointer({b.x, b.y});
  clock.Advance(1ms);
  EXPECT_TRUE(window->IsVisible());
  // Checked again each second: still there, then on the transparent margin.
  clock.Advance(1s);
  EXPECT_TRUE(window->IsVisible());
  app.fake_desktop().SetPointer({b.x + b.width - 1, b.y + b.height - 1});
  clock.Advance(1s);
  EXPECT_TRUE(window->IsVisible());
  // The right edge is outside: gone at the next check, and not a moment before.
  app.fake_desktop().SetPointer({b.x + b.width, b.y + 10});
  clock.Advance(999ms);
  EXPECT_TRUE(window->IsVisible());
  clock.Advance(1ms);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(TipWindowTest, APointerThatCannotBeReadClosesTheTip) {
  PageLoads();
  tip->ShowTip("悬浮球已隐藏，可从托盘叫回");
  Answer(1);
  app.fake_desktop().SetPointer({1700, 1000});  // on the tip
  clock.Advance(4s);
  EXPECT_TRUE(window->IsVisible());
  app.fake_desktop().FailPointer("读不到指针");
  clock.Advance(1s);
  EXPECT_FALSE(window->IsVisible());
}

TEST_F(TipWindowTest, ASecondTipReplacesTheFirstInPlaceWithItsFullLifetime) {
  PageLoads();
  tip->ShowTip("一");
  Answer(1);
  ASSERT_EQ(window->ShowCount(), 1);
  clock.Advance(3s);
  Received();

  tip->ShowTip("二");
  EXPECT_EQ(Received(),
            (Strings{R"({"type":"render","seq":2,"theme":"","title":"二","body":""})"}));
  EXPECT_TRUE(window->IsVisible());

  // The first tip's time runs out before the second has been placed: nothing happens.
  clock.Advance(1s);
  EXPECT_TRUE(window->IsVisible());
  // Late answers of the first showing are stale.
  Post(R"({"type":"close","seq":1})");
  EXPECT_TRUE(window->IsVisible());

  // The second card is taller: the window grows in its corner but is not shown again.
  Answer(2, 280, 80);
  EXPECT_EQ(window->PhysicalBounds(), (Rect{1600, 920, 320, 120}));
  EXPECT_EQ(window->ShowCount(), 1);
  EXPECT_EQ(app.fake_desktop().ShownWithoutActivating().size(), 1u);
  clock.Advance(3999ms);
  EXPECT_TRUE(window->IsVisible());
  clock.Advance(1ms);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(Received(),
            (Strings{R"({"type":"place","seq":2,"x":20,"y":20})", R"({"type":"clear","seq":2})"}));
}

TEST_F(TipWindowTest, AClickClosesItAndHandsTheForegroundBackOnlyIfItHadIt) {
  PageLoads();
  // Clicked while another program keeps the foreground: it stays there.
  tip->ShowTip("一");
  Answer(1);
  app.fake_desktop().SetForeground(kOther);
  Post(R"({"type":"close","seq":1})");
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), kOther);
  EXPECT_EQ(clock.PendingCount(), 0u);

  // Clicked when the click gave the tip the foreground: back to where the user was.
  app.fake_desktop().SetForeground(kWork);
  tip->ShowTip("二");
  Answer(2);
  app.fake_desktop().SetForeground(window->Handle());
  Post(R"({"type":"close","seq":2})");
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(59ms);
  EXPECT_EQ(Foreground(), window->Handle());
  clock.Advance(1ms);
  EXPECT_EQ(Foreground(), kWork);

  // Expiring with the foreground hands nothing back.
  tip->ShowTip("三");
  Answer(3);
  app.fake_desktop().SetForeground(window->Handle());
  clock.Advance(4s);
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), window->Handle());
}

TEST_F(TipWindowTest, GoesToTheCornerOfThePointersScreen) {
  // A second screen at 150 % left of the primary one.
  app.SetScreens({MemoryApplication::MakeScreen("left", -2880, 0, 2880, 1620, 1.5, false),
                  MemoryApplication::MakeScreen("main", 0, 0, 1920, 1080, 1.0, true)});
  PageLoads();
  app.fake_desktop().SetPointer({-1000, 700});
  tip->ShowTip("一");
  Answer(1);
  // 280 by 60 CSS px at 1.5 with 30 px around: 480 by 150 at the work area's corner.
  EXPECT_EQ(window->PhysicalBounds(), (Rect{-480, 1430, 480, 150}));

  // Asked for on the primary screen the next time.
  app.fake_desktop().SetPointer({900, 500});
  tip->ShowTip("二");
  Answer(2);
  EXPECT_EQ(window->PhysicalBounds(), (Rect{1600, 940, 320, 100}));
}

TEST_F(TipWindowTest, ReloadAndTheSystemsCloseEndTheTipAndItsTime) {
  PageLoads();
  tip->ShowTip("一");
  Answer(1);
  PageLoads();  // the page was reloaded and lost its card
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(clock.PendingCount(), 0u);

  tip->ShowTip("二");
  Answer(2);
  app.fake_desktop().SetForeground(window->Handle());
  window->Close();  // the system's close is turned into closing the tip
  EXPECT_FALSE(window->IsClosed());
  tasks.Drain();
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(60ms);
  EXPECT_EQ(Foreground(), kWork);
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(TipWindowTest, MeasurementsOutOfAnyRangeStayInRange) {
  PageLoads();
  tip->ShowTip("一");
  Received();
  Post(R"({"type":"measured","seq":1,"width":-5000,"height":9223372036854775807})");
  const Rect b = window->PhysicalBounds();
  EXPECT_EQ(b.width, 40);
  // The length is kept in range, and the window is cut to the work area.
  EXPECT_EQ(b.height, 1040);
  EXPECT_EQ(b.y, 0);
}

}  // namespace
}  // namespace cvl::windows
