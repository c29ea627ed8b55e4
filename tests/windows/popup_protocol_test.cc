/*
 * Drives the shared popup page protocol from end to end against an in-memory host, using a small
 * popup that carries only a title. A page message is posted to the window, queued as a task,
 * delivered to the popup when the queue is drained, checked for origin and decoded, then handed to
 * the page object, whose replies are read back as scripts. A showing goes through render,
 * measured, place and placed, and the window becomes visible only at the last step. Every step
 * carries the number of its showing, which is how late answers are told apart. The tests after
 * those check message decoding, script encoding, the common window options and the shell script on
 * their own.
 */
#include "windows/popup_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assets/assets.h"
#include "assets/embedded.h"
#include "base/clock.h"
#include "base/log.h"
#include "host/memory/memory_host.h"
#include "placement/placement.h"
#include "placement/tip.h"
#include "windows/popup_fixture.h"

namespace cvl::windows {
namespace {

using host::OriginInfo;
using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

using testing::Asset;

OriginInfo From(std::string_view address) {
  return host::memory::PageOrigin(address);
}
// The default sender in Post, so a test names an origin only when it wants a message refused.
const OriginInfo kTipPage = From(Asset("/tip.html"));

// What one showing displays. ShellPage carries it as showing.content, and the render callback
// reads the title from there.
struct Card {
  std::string title;
};

// A popup controller built the way the tip will be: the shared page protocol plus
// its own opening and dispatch.
class CardPopup {
 public:
  using Page = ShellPage<Card>;

  // The arguments of one hide callback, kept so that a test can check which window would get the
  // foreground back and whether it should. Nothing here really moves the foreground.
  struct HideCall {
    host::NativeHandle previous;
    bool should_return;
  };

  // The hide callback captures this, so the popup has to stay at one address while page_ is alive;
  // the fixture holds it through a unique_ptr. The config's callbacks do the actual showing and
  // hiding, while ShellPage decides when they run.
  CardPopup(MemoryApplication& app, std::shared_ptr<host::Window> window, Logger& log)
      : app_(app),
        log_(log),
        page_(ShellPageConfig{
                  window, std::string(kTipReceiver), &log, /*clear_on_close=*/true,
                  [](host::Window& w) { w.Show(); },
                  [this](host::Window& w, host::NativeHandle previous, bool should_return) {
                    hides.push_back({previous, should_return});
                    w.Hide();
                  }},
              [](const Page::State& s, const Page::Showing& showing) {
                // The render message is built from the state and the showing at the time of
                // sending, so a pending showing that is rendered again after a reload keeps its
                // number and title.
                json::Writer w;
                w.BeginObject()
                    .Key("type")
                    .String("render")
                    .Key("seq")
                    .Int(showing.seq)
                    .Key("theme")
                    .String(s.theme)
                    .Key("title")
                    .String(showing.content.title)
                    .EndObject();
                return EncodeMessage(w);
              }),
        source_{"/tip.html", "提示窗口收到不是提示页发的消息，已丢弃", "提示页的消息解不开",
                assets::IsShellPage} {}

  // Starts a showing and returns its number: 1 for the first, 2 for the next. A new call replaces
  // the current showing, after which messages with the old number have no effect.
  std::int64_t Open(Point at, host::NativeHandle previous, std::string title) {
    std::optional<EncodedMessage> render;
    const std::int64_t seq = page_.With([&](Page::State& s) {
      const std::int64_t n = Page::Start(s, at, previous, {std::move(title)}).seq;
      // Stays empty while the page is not ready. The showing is then pending, and OnPageReady
      // sends its render when "ready" arrives. Sending waits until With has returned.
      render = page_.RenderIfReady(s);
      return n;
    });
    page_.Send(render);
    return seq;
  }

  // Turns each accepted message into one call on the page object. A message refused for its
  // origin, size or form comes back empty and has already been logged; an unknown type matches no
  // branch and is dropped silently.
  void Receive(const std::string& message, const std::optional<OriginInfo>& origin) {
    auto m = acceptShellPageMessage<TipPageMessage>(message, origin, source_, log_);
    if (!m) return;
    if (m->type == "ready") {
      // True only when the reload took away a showing that was on screen. A pending one is
      // rendered again and is not counted.
      if (page_.OnPageReady()) ++dropped_by_reload;
    } else if (m->type == "measured") {
      page_.OnMeasured(m->seq, [&](const Page::Showing& s) -> std::optional<PopupPlacement> {
        auto screens = placement::currentScreens(app_);
        // Without a screen there is no rectangle to compute. Returning nothing sends no "place"
        // and leaves the showing pending, so a later "measured" with the same number can still
        // place it.
        if (screens.empty()) return std::nullopt;
        auto c = placement::TipRect(s.at, m->width, m->height, screens);
        // The names x and y become members of the "place" message: an offset of {20, 20} is sent
        // as "x":20,"y":20.
        return PopupPlacement{c.window, {{"x", c.offset.x}, {"y", c.offset.y}}, std::nullopt};
      });
    } else if (m->type == "placed") {
      // The result is empty for a number that is not current, and first is false for a repeated
      // "placed", so the counter goes up once per showing.
      if (auto p = page_.OnPlaced(m->seq); p && p->first) ++first_placed;
    } else if (m->type == "close") {
      // The true reaches the hide callback as should_return: a close asked for by the page gives
      // the foreground back.
      page_.CloseSeq(m->seq, true);
    }
  }

  Page& page() { return page_; }

  std::vector<HideCall> hides;
  int dropped_by_reload = 0;
  int first_placed = 0;

 private:
  MemoryApplication& app_;
  Logger& log_;
  Page page_;
  ShellPageSource source_;
};

class PopupProtocolTest : public ::testing::Test {
 protected:
  // The message handler given to app_ dereferences popup_, which is set last. That works because
  // messages wait in tasks_ until a test drains it, and no test does so before the constructor has
  // finished.
  PopupProtocolTest()
      : sink_(std::make_shared<MemorySink>()), log_(sink_, &clock_), app_(AppOptions(), tasks_) {
    auto w = app_.CreateWindow(PopupWindowOptions("tip", "提示", 320, 120, "/tip.html"));
    EXPECT_TRUE(w.ok());
    window_ = app_.Get("tip");
    window_->SetPageReady(false);  // the page has not loaded yet
    popup_ = std::make_unique<CardPopup>(app_, *w, log_);
  }

  host::AppOptions AppOptions() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>&, std::string m,
                          std::optional<OriginInfo> origin) { popup_->Receive(m, origin); };
    return o;
  }

  // The page posts; the message reaches the controller on a task of its own.
  void Post(const std::string& message, std::optional<OriginInfo> origin = kTipPage) {
    window_->PostFromPage(message, std::move(origin));
    // Without the drain the message would stay queued, and the expectations that follow would see
    // the state from before it.
    tasks_.Drain();
  }
  void PageLoads() {
    // The runtime announcement goes ahead of "ready", the same order the shell script is checked
    // for below. The drain inside Post covers both messages.
    window_->PostFromPage(std::string(host::kRuntimeReady), kTipPage);
    Post(R"({"type":"ready"})");
  }

  // The messages the page received since the last call, as JSON text.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    // The exact text that has to surround each message. The part before && makes the script do
    // nothing on a page that has not defined its receiver.
    const std::string prefix = "window.__cvlTip&&window.__cvlTip.receive(";
    for (const std::string& s : window_->TakeScripts()) {
      EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
      EXPECT_EQ(s.back(), ')') << s;
      // Cuts off the prefix and the closing parenthesis. A "clear" script of 66 characters with
      // the 41-character prefix leaves 66 - 41 - 1 = 24, which is {"type":"clear","seq":1}.
      out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    }
    return out;
  }

  // The order of these members matters. The clock and the queue come first because the logger and
  // the application are built on them, and popup_ comes last so that it is destroyed before the
  // application and the logger it refers to.
  ManualClock clock_;
  ManualExecutor tasks_;
  std::shared_ptr<MemorySink> sink_;
  Logger log_;
  MemoryApplication app_;
  std::shared_ptr<MemoryWindow> window_;
  std::unique_ptr<CardPopup> popup_;
};

TEST_F(PopupProtocolTest, ShowingRunsFromRenderToPlacedOnce) {
  // Opened before the page is ready: nothing is sent until "ready".
  EXPECT_EQ(popup_->Open({500, 500}, 77, "青柚盒还在托盘里"), 1);
  PageLoads();
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            R"({"type":"render","seq":1,"theme":"","title":"青柚盒还在托盘里"})"}));

  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  // The window is the measured panel plus 20 px on each side: 280 + 40 = 320 and 60 + 40 = 100.
  // Its lower right corner lies at 1600 + 320 = 1920 and 940 + 100 = 1040.
  EXPECT_EQ(window_->PhysicalBounds(), (Rect{1600, 940, 320, 100}));
  EXPECT_EQ(Received(), (std::vector<std::string>{R"({"type":"place","seq":1,"x":20,"y":20})"}));
  EXPECT_FALSE(window_->IsVisible());

  Post(R"({"type":"placed","seq":1})");
  EXPECT_TRUE(window_->IsVisible());
  EXPECT_EQ(window_->ShowCount(), 1);
  // A repeated "placed" does not show the window again.
  Post(R"({"type":"placed","seq":1})");
  EXPECT_EQ(window_->ShowCount(), 1);
  EXPECT_EQ(popup_->first_placed, 1);

  // The page's "close" ends it: "clear" goes to the page, the foreground goes back.
  Post(R"({"type":"close","seq":1})");
  EXPECT_EQ(Received(), (std::vector<std::string>{R"({"type":"clear","seq":1})"}));
  EXPECT_FALSE(window_->IsVisible());
  ASSERT_EQ(popup_->hides.size(), 1u);
  // The handle given to Open comes back unchanged when the showing ends.
  EXPECT_EQ(popup_->hides[0].previous, 77u);
  EXPECT_TRUE(popup_->hides[0].should_return);
}

// The second Open replaces the first before anything is on screen, so the hide callback never runs
// and hides stays empty.
TEST_F(PopupProtocolTest, MessagesOfAnEarlierShowingAreIgnored) {
  PageLoads();
  popup_->Open({500, 500}, 0, "一");
  popup_->Open({500, 500}, 0, "二");
  Received();
  // Taken after both opens, so any difference later could come only from the stale "measured".
  const Rect before = window_->PhysicalBounds();

  // The old showing's answers arrive late, and out of order.
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  Post(R"({"type":"placed","seq":1})");
  Post(R"({"type":"close","seq":1})");
  EXPECT_EQ(window_->PhysicalBounds(), before);
  EXPECT_TRUE(Received().empty());
  EXPECT_FALSE(window_->IsVisible());
  EXPECT_TRUE(popup_->hides.empty());

  Post(R"({"type":"measured","seq":2,"width":280,"height":60})");
  Post(R"({"type":"placed","seq":2})");
  EXPECT_TRUE(window_->IsVisible());
  // A close for a number that is no longer current does nothing.
  Post(R"({"type":"close","seq":1})");
  EXPECT_TRUE(window_->IsVisible());
  EXPECT_EQ(popup_->page().With([](auto& s) { return s.current->seq; }), 2);
}

// A measurement moves the window only when it changes the window's size. Otherwise each new render
// of the same showing would pull the window back from where the user put it.
TEST_F(PopupProtocolTest, SameSizeRerenderLeavesTheDraggedWindowAlone) {
  PageLoads();
  popup_->Open({500, 500}, 0, "一");
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  Post(R"({"type":"placed","seq":1})");
  window_->SetPhysicalBounds({300, 300, 320, 100});  // the user dragged it

  // Another measurement of the same showing with the same size: no move, still "place".
  Received();
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  EXPECT_EQ(window_->PhysicalBounds(), (Rect{300, 300, 320, 100}));
  EXPECT_EQ(Received(), (std::vector<std::string>{R"({"type":"place","seq":1,"x":20,"y":20})"}));
  // A new size moves it.
  Post(R"({"type":"measured","seq":1,"width":280,"height":80})");
  // The height is now 80 + 40 = 120, and the bottom edge stays at 1040, so y is 1040 - 120 = 920.
  // The dragged position is given up.
  EXPECT_EQ(window_->PhysicalBounds(), (Rect{1600, 920, 320, 120}));
}

// What a reload does depends on whether the showing was already on screen: a shown one is dropped
// and its window hidden, a pending one is rendered again under its old number.
TEST_F(PopupProtocolTest, ReloadWhileShownDropsTheShowing) {
  PageLoads();
  popup_->Open({500, 500}, 5, "一");
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  Post(R"({"type":"placed","seq":1})");
  ASSERT_TRUE(window_->IsVisible());
  Received();

  PageLoads();  // reloaded: the page lost what it showed
  EXPECT_FALSE(window_->IsVisible());
  EXPECT_EQ(popup_->dropped_by_reload, 1);
  EXPECT_TRUE(Received().empty());
  EXPECT_FALSE(popup_->page().With([](auto& s) { return s.current.has_value(); }));

  // A reload while a showing is still pending renders it again.
  popup_->Open({500, 500}, 5, "二");
  // Throws away the render sent by Open, so the one expected below can only come from the reload.
  Received();
  PageLoads();
  EXPECT_EQ(Received(),
            (std::vector<std::string>{R"({"type":"render","seq":2,"theme":"","title":"二"})"}));
  EXPECT_EQ(popup_->dropped_by_reload, 1);
}

TEST_F(PopupProtocolTest, NoScreenLeavesTheShowingPending) {
  PageLoads();
  popup_->Open({500, 500}, 0, "一");
  Received();
  app_.SetScreens({});
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  EXPECT_TRUE(Received().empty());
  app_.SetScreens({MemoryApplication::MakeScreen("s", 0, 0, 1280, 720, 1.0, true)});
  Post(R"({"type":"measured","seq":1,"width":280,"height":60})");
  // Placed on the new screen: x is 1280 - 320 = 960, and the bottom edge is 580 + 100 = 680, which
  // is 40 px above the lower edge of the screen.
  EXPECT_EQ(window_->PhysicalBounds(), (Rect{960, 580, 320, 100}));
}

TEST_F(PopupProtocolTest, AcceptsOnlyItsOwnPageUpToTheSizeLimit) {
  PageLoads();
  popup_->Open({500, 500}, 0, "一");
  Received();
  const std::string measured = R"({"type":"measured","seq":1,"width":280,"height":60})";
  const std::string drop_msg = "提示窗口收到不是提示页发的消息，已丢弃";

  // Each origin differs from the tip page in one respect. In the last case the frame's own address
  // is right and only the top-level document is wrong, so checking the source alone would let it
  // through.
  struct Case {
    const char* name;
    std::optional<OriginInfo> origin;
  } refused[] = {
      {"no origin information", std::nullopt},
      {"a site page", From("https://life.example/tip.html")},
      {"another scheme", From("https://" + std::string(host::kAssetHost) + "/tip.html")},
      {"another path", From(Asset("/menu.html"))},
      {"a trailing slash", From(Asset("/tip.html/"))},
      {"top-level document elsewhere",
       host::memory::FrameOrigin(Asset("/tip.html"), "https://life.example/")},
  };
  for (const auto& c : refused) {
    sink_->Clear();
    Post(measured, c.origin);
    // An accepted "measured" is answered with "place", so silence here shows that the message went
    // no further.
    EXPECT_TRUE(Received().empty()) << c.name;
    auto lines = sink_->Find(drop_msg);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bytes=" + std::to_string(measured.size())), std::string::npos)
        << lines[0];
  }

  // Padded with JSON white space to the limit: 16384 bytes pass, 16385 do not.
  std::string at_limit = measured + std::string(kShellPageMaxBytes - measured.size(), ' ');
  // White space after the object leaves the JSON valid, so length alone decides between the two
  // messages.
  ASSERT_EQ(at_limit.size(), 16384u);
  sink_->Clear();
  Post(at_limit + " ");
  ASSERT_EQ(sink_->Find(drop_msg).size(), 1u);
  EXPECT_NE(sink_->Find(drop_msg)[0].find("bytes=16385"), std::string::npos);
  EXPECT_TRUE(Received().empty());
  Post(at_limit);
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(PopupProtocolTest, UndecodableMessagesAreLoggedAndDropped) {
  PageLoads();
  popup_->Open({500, 500}, 0, "一");
  Received();
  // In turn: not JSON, a number sent as text, an array where an object is needed, and an object
  // that is cut short.
  for (const char* bad : {"measured", R"({"type":"measured","seq":"1"})", "[1]", "{"}) {
    sink_->Clear();
    Post(bad);
    auto lines = sink_->Find("提示页的消息解不开");
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(Received().empty());
  // An unknown type is ignored without a log; unknown members are ignored.
  sink_->Clear();
  Post(R"({"type":"wave","seq":1})");
  Post(R"({"type":"measured","seq":1,"width":280,"height":60,"extra":{"a":[1]}})");
  // Covers both messages above: neither the unknown type nor the extra member leaves a line in the
  // log.
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_EQ(Received().size(), 1u);
}

// One struct serves every message type of a page, and members missing from the JSON keep their
// defaults. A zero size or an empty id may therefore just mean that this type does not carry it,
// so the type has to be looked at first.
TEST(PageMessages, DecodeLenientlyPerPage) {
  InlineExecutor tasks;
  ManualClock clock;
  Logger log(std::make_shared<MemorySink>(), &clock);
  const ShellPageSource menu{"/menu.html", "x", "y", assets::IsShellPage};
  const auto origin = From(Asset("/menu.html"));

  auto m = acceptShellPageMessage<MenuPageMessage>(
      R"({"type":"measured","seq":3,"main":{"width":180,"height":200},"sub":{"width":150,"height":70,"top":37}})",
      origin, menu, log);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->main, (PanelSize{180, 200}));
  EXPECT_EQ(m->sub, (SubPanelSize{150, 70, 37}));

  m = acceptShellPageMessage<MenuPageMessage>(R"({"type":"close","seq":4,"reason":"escape"})",
                                              origin, menu, log);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->main, PanelSize{});
  // Absent, not zero-sized: the optional tells a menu without an open submenu from one whose
  // submenu was measured.
  EXPECT_FALSE(m->sub);
  EXPECT_EQ(m->reason, "escape");
  EXPECT_EQ(m->id, "");

  const ShellPageSource update{"/update.html", "x", "y", assets::IsShellPage};
  auto u = acceptShellPageMessage<UpdatePageMessage>(R"({"type":"press","seq":2,"button":"retry"})",
                                                     From(Asset("/update.html")), update, log);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->button, "retry");
  EXPECT_EQ(u->width, 0);
}

TEST(SendToShellPage, RunsTheReceiverScriptOrLogsWhatCannotBeEncoded) {
  InlineExecutor tasks;
  ManualClock clock;
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, &clock);
  MemoryApplication app(host::AppOptions(), tasks);
  auto w = app.CreateWindow(PopupWindowOptions("menu", "菜单", 240, 320, "/menu.html"));
  ASSERT_TRUE(w.ok());

  json::Writer ok;
  ok.BeginObject().Key("type").String("clear").Key("seq").Int(3).EndObject();
  sendToShellPage(**w, kMenuReceiver, EncodeMessage(ok), log);
  // Page text that looks like markup or a closing script stays inside the string.
  json::Writer tricky;
  tricky.BeginObject().Key("title").String("</script><b>&").EndObject();
  sendToShellPage(**w, kMenuReceiver, EncodeMessage(tricky), log);
  EXPECT_EQ(
      app.Get("menu")->Scripts(),
      (std::vector<std::string>{
          R"(window.__cvlMenu&&window.__cvlMenu.receive({"type":"clear","seq":3}))",
          R"(window.__cvlMenu&&window.__cvlMenu.receive({"title":"\u003c/script\u003e\u003cb\u003e\u0026"}))"}));

  json::Writer bad;
  // JSON has no way to write NaN, so encoding fails. The message is then logged as an error with
  // the receiver's name and not run, which leaves the script count at 2.
  bad.BeginObject().Key("progress").Double(std::numeric_limits<double>::quiet_NaN()).EndObject();
  sendToShellPage(**w, kMenuReceiver, EncodeMessage(bad), log);
  EXPECT_EQ(app.Get("menu")->Scripts().size(), 2u);
  auto lines = sink->Find("外壳页面的消息编不成 JSON");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("receiver=__cvlMenu"), std::string::npos);
}

// Only the name, title, size and address vary between popups; the other options are fixed. The
// hidden option matters to the protocol, since the window may not appear until the page has
// reported "placed".
TEST(PopupWindowOptions, OneSetForEveryPopup) {
  const host::WindowOptions o = PopupWindowOptions("tip", "提示", 320, 120, "/tip.html");
  EXPECT_EQ(o.name, "tip");
  EXPECT_EQ(o.title, "提示");
  EXPECT_EQ(o.url, "/tip.html");
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 120);
  EXPECT_TRUE(o.frameless);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.transparent);
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.no_frameless_decorations);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.default_context_menu);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_FALSE(o.drag_regions);
  EXPECT_EQ(o.permissions, host::DenyAllPermissions());
}

// Compares positions in the script's text, not a run of it: the first mention of the runtime
// announcement has to stand before the line that posts "ready".
TEST(ShellPageScript, AnnouncesTheRuntimeBeforeReady) {
  const auto file = assets::ReadBuiltIn("theme/shell.js");
  ASSERT_TRUE(file);
  const std::string_view s = *file;
  const auto runtime = s.find(host::kRuntimeReady);
  const auto ready = s.find("post({type: 'ready'})");
  ASSERT_NE(runtime, std::string_view::npos);
  ASSERT_NE(ready, std::string_view::npos);
  EXPECT_LT(runtime, ready);
  EXPECT_NE(s.find("contextmenu"), std::string_view::npos);
}

}  // namespace
}  // namespace cvl::windows
