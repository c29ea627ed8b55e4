#include "windows/menu_window.h"

#include <gtest/gtest.h>

#include "windows/popup_fixture.h"

namespace cvl::windows {
namespace {

using namespace std::chrono_literals;
using testing::kOther;
using testing::kWork;
using testing::MemoryApplication;
using Strings = std::vector<std::string>;

class MenuWindowTest : public testing::PopupTest {
 protected:
  MenuWindowTest() {
    auto made = NewMenuWindow(Deps(), [this](const MenuOwner& owner, bool isShown) {
      shown.push_back(owner + (isShown ? " on" : " off"));
    });
    EXPECT_TRUE(made.ok());
    menu = *made;
    receive = [this](const std::string& m, const std::optional<host::OriginInfo>& o) {
      menu->Receive(m, o);
    };
    Attach("menu", "/menu.html");
  }

  Strings Received() { return PopupTest::Received(kMenuReceiver); }

  MenuItem Action(std::string label, bool opensWindow = false) {
    MenuItem i;
    i.label = label;
    i.opens_window = opensWindow;
    i.run = [this, label] {
      ran.push_back(label);
      foregroundAtRun.push_back(Foreground());
    };
    return i;
  }

  // 0 打开主窗口 (opens a window), 1 separator, 2 disabled, 3 parent of
  // {0 一分钟, 1 五分钟, 2 disabled}, 4 without an action, 5 checked.
  std::vector<MenuItem> Items() {
    MenuItem sep;
    sep.is_separator = true;
    MenuItem disabled = Action("不可用");
    disabled.is_disabled = true;
    MenuItem parent;
    parent.label = "稍后提醒";
    parent.children = {Action("一分钟"), Action("五分钟"), disabled};
    MenuItem bare;
    bare.label = "没有动作";
    MenuItem checked = Action("贴边隐藏");
    checked.is_checked = true;
    checked.shortcut = "Ctrl+H";
    return {Action("打开主窗口", true), sep, disabled, parent, bare, checked};
  }

  // The page's answers to the render of menu `seq`: its size, then "placed".
  void Measured(std::int64_t seq,
                const std::string& sizes = R"("main":{"width":200,"height":100})") {
    Post(R"({"type":"measured","seq":)" + std::to_string(seq) + "," + sizes + "}");
  }
  void Placed(std::int64_t seq) { Post(R"({"type":"placed","seq":)" + std::to_string(seq) + "}"); }
  void Choose(std::int64_t seq, const std::string& id) {
    json::Writer w;
    w.BeginObject()
        .Key("type")
        .String("choose")
        .Key("seq")
        .Int(seq)
        .Key("id")
        .String(id)
        .EndObject();
    Post(w.str());
  }

  // Opens a menu (the page is loaded) and lets the page answer until it is shown;
  // returns its number.
  std::int64_t OpenShown(MenuOwner owner = "tray", Point at = {800, 400}) {
    menu->Open(std::move(owner), Items(), "cozy", at);
    const std::int64_t seq = ++opened;
    Measured(seq);
    Placed(seq);
    Received();
    return seq;
  }

  std::shared_ptr<MenuWindow> menu;
  std::int64_t opened = 0;
  Strings shown;
  Strings ran;
  std::vector<host::NativeHandle> foregroundAtRun;
};

TEST_F(MenuWindowTest, OpensAtThePointRendersPlacesAndShowsWithTheForeground) {
  const host::WindowOptions& o = window->options();
  EXPECT_EQ(o.title, "菜单");
  EXPECT_EQ(o.url, "/menu.html");
  EXPECT_EQ(o.width, 240);
  EXPECT_EQ(o.height, 320);
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.always_on_top);
  // A popup menu that takes the pointer and the keys while it is up.
  EXPECT_EQ(o.type_hint, host::WindowTypeHint::PopupMenu);
  EXPECT_TRUE(o.grab_while_shown);

  // Opened before the page is ready: rendered once it is.
  menu->Open("tray", Items(), "night", {1900, 500});
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(sink->Find("菜单页还没准备好，准备好了再打开").size(), 1u);
  PageLoads();
  EXPECT_EQ(
      Received(),
      (Strings{
          R"({"type":"render","seq":1,"theme":"night","items":[)"
          R"({"id":"0","label":"打开主窗口"},)"
          R"({"id":"1","is_separator":true},)"
          R"({"id":"2","label":"不可用","is_disabled":true},)"
          R"({"id":"3","label":"稍后提醒","children":[{"id":"3.0","label":"一分钟"},{"id":"3.1","label":"五分钟"},{"id":"3.2","label":"不可用","is_disabled":true}]},)"
          R"({"id":"4","label":"没有动作"},)"
          R"({"id":"5","label":"贴边隐藏","shortcut":"Ctrl+H","is_checked":true}]})"}));

  // Too near the right edge of the work area: the menu opens to the left of the point.
  Measured(1);
  EXPECT_EQ(window->PhysicalBounds(), (Rect{1680, 480, 240, 140}));
  EXPECT_EQ(Received(),
            (Strings{R"({"type":"place","seq":1,"main_x":20,"main_y":20,"sub_x":0,"sub_y":0})"}));
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(shown.empty());

  Placed(1);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(Foreground(), window->Handle());
  EXPECT_EQ(shown, (Strings{"tray on"}));
  // Once shown, a repeated "placed" neither shows nor reports again.
  Placed(1);
  EXPECT_EQ(window->ShowCount(), 1);
  EXPECT_EQ(window->FocusCount(), 1);
  EXPECT_EQ(shown, (Strings{"tray on"}));
  EXPECT_TRUE(sink->Find("菜单窗口没拿到前台，点别处时可能收不起来").empty());

  // With a submenu that does not fit on the right, it opens on the left of the main
  // panel, whose offset grows by the submenu's width.
  Measured(1, R"("main":{"width":200,"height":100},"sub":{"width":150,"height":70,"top":37})");
  EXPECT_EQ(window->PhysicalBounds(), (Rect{1530, 480, 390, 147}));
  EXPECT_EQ(
      Received(),
      (Strings{R"({"type":"place","seq":1,"main_x":170,"main_y":20,"sub_x":20,"sub_y":57})"}));
}

TEST_F(MenuWindowTest, WithoutACompositorOnlyThePanelsShowTheSubmenuWhileItIsOpen) {
  PageLoads();
  menu->Open("ball", Items(), "", {800, 400});
  Received();  // the render
  Measured(1, R"("main":{"width":200,"height":100},"sub":{"width":150,"height":80,"top":10})");
  // The submenu opens to the right of the main panel, lined up 10 px lower.
  ASSERT_EQ(Received(), (Strings{R"({"type":"place","seq":1,"main_x":20,"main_y":20,)"
                                 R"("sub_x":220,"sub_y":30})"}));
  const auto main = PanelShapes(20, 20, 200, 100);
  auto both = main;
  for (const auto& shape : PanelShapes(220, 30, 150, 80)) both.push_back(shape);
  EXPECT_EQ(window->ClipRegion(), host::InputRegion(main));
  Placed(1);

  auto panels = [this](std::int64_t seq, std::int64_t step, bool open) {
    Post(R"({"type":"panels","seq":)" + std::to_string(seq) + R"(,"step":)" + std::to_string(step) +
         R"(,"sub_open":)" + (open ? "true" : "false") + "}");
  };
  panels(1, 1, true);
  EXPECT_EQ(window->ClipRegion(), host::InputRegion(both));
  // Overtaken on the way: an older word changes nothing.
  panels(1, 3, false);
  panels(1, 2, true);
  EXPECT_EQ(window->ClipRegion(), host::InputRegion(main));
  // Another menu's word neither.
  panels(7, 4, true);
  EXPECT_EQ(window->ClipRegion(), host::InputRegion(main));
}

TEST_F(MenuWindowTest, ChoosingRunsTheItemAndHandsTheForegroundBackUnlessItOpensAWindow) {
  PageLoads();
  std::int64_t seq = OpenShown();
  Choose(seq, "3.1");
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(shown, (Strings{"tray on"}));
  EXPECT_TRUE(ran.empty());  // after the hand-back
  clock.Advance(60ms);
  tasks.Drain();
  EXPECT_EQ(ran, (Strings{"五分钟"}));
  EXPECT_EQ(foregroundAtRun, (std::vector<host::NativeHandle>{kWork}));
  EXPECT_EQ(shown, (Strings{"tray on", "tray off"}));
  // The page cleared itself when it posted the choice; nothing more goes to it.
  EXPECT_TRUE(Received().empty());

  // An item that opens a window keeps the foreground where that window takes it.
  seq = OpenShown();
  Choose(seq, "0");
  EXPECT_EQ(ran, (Strings{"五分钟", "打开主窗口"}));
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), window->Handle());
  EXPECT_EQ(clock.PendingCount(), 0u);
  EXPECT_TRUE(sink->Find("菜单页选了不能选的项").empty());
}

TEST_F(MenuWindowTest, IdsThatNameNoChoosableItemAreRefusedAndNothingRuns) {
  PageLoads();
  const char* refused[] = {
      "3",    // a parent
      "1",    // a separator
      "2",    // disabled
      "3.2",  // disabled in the submenu
      "4",    // no action
      "6",    // past the end
      "3.3",  // past the end of the submenu
      "1.0",  // under a separator
      "-1",
      "+1",
      " 1",
      "1 ",
      "01",
      "3.01",
      "0x1",
      "1e0",
      "١",
      "",
      ".",
      "3.",
      ".1",
      "3..1",
      "1.x",
      "3.1.0",
      "99999999999999999999999999",
      "18446744073709551616",
  };
  for (const char* id : refused) {
    SCOPED_TRACE(std::string("id \"") + id + "\"");
    sink->Clear();
    const std::int64_t seq = OpenShown();
    Choose(seq, id);
    EXPECT_FALSE(window->IsVisible());
    auto lines = sink->Find("菜单页选了不能选的项");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("id="), std::string::npos) << lines[0];
    // The menu closes as after any choice, handing the foreground back.
    clock.Advance(60ms);
    tasks.Drain();
    EXPECT_EQ(Foreground(), kWork);
    EXPECT_EQ(shown.back(), "tray off");
  }
  EXPECT_TRUE(ran.empty());

  // An id that is not text at all is not a message the menu can read.
  sink->Clear();
  const std::int64_t seq = OpenShown();
  Post(R"({"type":"choose","seq":)" + std::to_string(seq) + R"(,"id":5})");
  EXPECT_EQ(sink->Find("菜单页的消息解不开").size(), 1u);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_TRUE(ran.empty());
}

TEST_F(MenuWindowTest, ChoicesForAMenuNotShownOrAnEarlierOneAreIgnored) {
  PageLoads();
  menu->Open("tray", Items(), "", {800, 400});
  Measured(1);
  Choose(1, "5");  // before "placed": the user has not seen it
  tasks.Drain();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(sink->Find("菜单页选了不能选的项").empty());
  Placed(1);
  EXPECT_TRUE(window->IsVisible());

  menu->Open("tray", Items(), "", {800, 400});
  Choose(1, "5");  // the old menu's choice arrives late
  tasks.Drain();
  EXPECT_TRUE(ran.empty());
  Measured(2);
  Placed(2);
  Choose(2, "5");
  clock.Advance(60ms);
  tasks.Drain();
  EXPECT_EQ(ran, (Strings{"贴边隐藏"}));
}

TEST_F(MenuWindowTest, LosingActivationClosesWithoutHandingBack) {
  PageLoads();
  std::int64_t seq = OpenShown();
  // Activation moving to the menu's own page is no reason to close.
  window->Raise(host::WindowEvent::Deactivated);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_TRUE(Received().empty());

  // The user clicked another program.
  app.fake_desktop().SetForeground(kOther);
  window->Raise(host::WindowEvent::Deactivated);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(Received(), (Strings{R"({"type":"clear","seq":)" + std::to_string(seq) + "}"}));
  clock.Advance(1s);
  EXPECT_EQ(Foreground(), kOther);
  EXPECT_EQ(shown, (Strings{"tray on", "tray off"}));
  EXPECT_EQ(clock.PendingCount(), 0u);

  // A menu not yet shown does not close on a deactivation.
  app.fake_desktop().SetForeground(kWork);
  menu->Open("ball", Items(), "", {800, 400});
  window->Raise(host::WindowEvent::Deactivated);
  Measured(2);
  Placed(2);
  EXPECT_TRUE(window->IsVisible());
}

TEST_F(MenuWindowTest, ThePagesCloseAndTheSystemsCloseHandTheForegroundBack) {
  PageLoads();
  std::int64_t seq = OpenShown();
  Post(R"({"type":"close","seq":)" + std::to_string(seq + 1) + R"(,"reason":"escape"})");
  EXPECT_TRUE(window->IsVisible());  // not this menu's number
  Post(R"({"type":"close","seq":)" + std::to_string(seq) + R"(,"reason":"escape"})");
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(Received().empty());  // the page has already cleared itself
  clock.Advance(60ms);
  EXPECT_EQ(Foreground(), kWork);
  EXPECT_EQ(shown, (Strings{"tray on", "tray off"}));

  OpenShown("ball");
  window->Close();
  EXPECT_FALSE(window->IsClosed());
  tasks.Drain();
  EXPECT_FALSE(window->IsVisible());
  clock.Advance(60ms);
  EXPECT_EQ(Foreground(), kWork);
  EXPECT_EQ(shown, (Strings{"tray on", "tray off", "ball on", "ball off"}));
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(MenuWindowTest, ANewMenuReplacesTheOneOnScreen) {
  PageLoads();
  OpenShown("tray");
  ASSERT_EQ(Foreground(), window->Handle());
  menu->Open("ball", Items(), "night", {100, 100});
  // Hidden without a hand-back, reported closed, then the new render.
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(shown, (Strings{"tray on", "tray off"}));
  Strings got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind(R"({"type":"render","seq":2,"theme":"night",)", 0), 0u) << got[0];
  clock.Advance(1s);
  EXPECT_NE(Foreground(), kWork);
  Measured(2);
  Placed(2);
  EXPECT_EQ(shown, (Strings{"tray on", "tray off", "ball on"}));
}

TEST_F(MenuWindowTest, UpdateReachesOnlyTheOwnersMenuWithTheSameNumber) {
  PageLoads();
  OpenShown("ball");
  std::vector<MenuItem> fresh = {Action("新的")};
  menu->Update("tray", fresh);
  EXPECT_TRUE(Received().empty());
  menu->Update("ball", fresh);
  EXPECT_EQ(
      Received(),
      (Strings{R"({"type":"render","seq":1,"theme":"cozy","items":[{"id":"0","label":"新的"}]})"}));
  Choose(1, "0");
  tasks.Drain();
  clock.Advance(60ms);
  tasks.Drain();
  EXPECT_EQ(ran, (Strings{"新的"}));

  // No menu open: nothing to update.
  menu->Update("ball", fresh);
  EXPECT_TRUE(Received().empty());
}

TEST_F(MenuWindowTest, AReloadedPageLosesTheMenu) {
  PageLoads();
  OpenShown("ball");
  PageLoads();
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(shown, (Strings{"ball on", "ball off"}));
  EXPECT_TRUE(Received().empty());
}

// Without a screen there is nowhere to put the menu: it waits for the next measurement
// and says so, instead of never showing without a word.
TEST_F(MenuWindowTest, WithNoScreenTheMenuWaitsAndSaysWhy) {
  PageLoads();
  app.SetScreens({});
  menu->Open("tray", Items(), "", {800, 400});
  Received();
  Measured(1);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(Received().empty()) << "no place without a screen";
  EXPECT_EQ(sink->Find("菜单没处放：读不到屏幕，等下一次量好再放").size(), 1u);
  EXPECT_TRUE(sink->Find("菜单页还没准备好，准备好了再打开").empty()) << "the page was ready";

  app.SetScreens({MemoryApplication::MakeScreen("s", 0, 0, 1920, 1080, 1, true)});
  Measured(1);
  Placed(1);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(shown, (Strings{"tray on"}));
}

TEST_F(MenuWindowTest, MeasurementsOutOfAnyRangeStayInsideTheWorkArea) {
  PageLoads();
  app.SetScreens({MemoryApplication::MakeScreen("s", 0, 0, 2880, 1620, 1.5, true)});
  menu->Open("tray", Items(), "", {800, 400});
  Received();
  Measured(
      1,
      R"("main":{"width":9223372036854775807,"height":-9223372036854775807},)"
      R"("sub":{"width":9223372036854775807,"height":9223372036854775807,"top":-9223372036854775807})");
  const Rect b = window->PhysicalBounds();
  // Work area 2880 by 1580 less 18 px each side, 30 px of popup margin around.
  EXPECT_GE(b.x, -30);
  EXPECT_GE(b.y, -30);
  EXPECT_LE(b.x + b.width, 2880 + 30);
  EXPECT_LE(b.y + b.height, 1580 + 30);
  EXPECT_GE(b.width, 60);
  EXPECT_GE(b.height, 60);
}

TEST(MenuItems, IndexesAreDigitsOnly) {
  struct Case {
    const char* part;
    std::size_t count;
    std::optional<std::size_t> want;
  } cases[] = {
      {"0", 1, 0},
      {"9", 10, 9},
      {"10", 11, 10},
      {"10", 10, std::nullopt},
      {"01", 5, std::nullopt},
      {"00", 5, std::nullopt},
      {"+1", 5, std::nullopt},
      {"-0", 5, std::nullopt},
      {" 1", 5, std::nullopt},
      {"1\n", 5, std::nullopt},
      {"", 5, std::nullopt},
      {"0", 0, std::nullopt},
      {"184467440737095516160", SIZE_MAX, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMenuIndex(c.part, c.count), c.want) << c.part;
}

}  // namespace
}  // namespace cvl::windows
