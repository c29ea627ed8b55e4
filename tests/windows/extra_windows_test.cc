/*
 * Runs ExtraWindows against an in-memory host, a fake desktop and a manual clock, so opening,
 * closing and page reports all happen inside the test's own calls. Messages a page posts go
 * through the app's on_message into the bridge, while page states are handed to ExtraWindows
 * directly, by window name. A window is checked from three sides: the app that holds it, the focus
 * tracker that counts it as a work window, and ExtraWindows' own list of names. The three have to
 * agree after a close as well as after an open.
 */
#include "windows/extra_windows.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "support/handlers.h"
#include "support/origins.h"

namespace cvl::windows {
namespace {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

using test_support::kSiteOrigin;
// Posted through a window, this makes the bridge treat its page as one that said hello. A window
// whose page has not posted it is not waited for by a probe.
constexpr const char* kExtraHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"eeeeeeeeeeeeeeeeeeeeee"}})";

class ExtraWindowsTest : public ::testing::Test {
 protected:
  // ExtraWindows gets plain pointers to the app, bridge, focus tracker and log, so extras is
  // declared after them all and is destroyed first.
  ExtraWindowsTest() {
    bridge = std::move(
        bridge::Bridge::New(kSiteOrigin, nullptr, test_support::AllBound(), &log).value());
    ExtraWindowsDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.focus = &focus;
    d.log = &log;
    d.startOrigin = kSiteOrigin;
    d.displayName = "青柚盒";
    extras = ExtraWindows::New(std::move(d));
  }
  // Runs while app is being initialised, before bridge exists. That works because the lambda
  // captures this and reads bridge only when a message arrives.
  host::AppOptions Options() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                          std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return o;
  }
  // Goes through the app to turn the returned name into the fake window, which gives tests the
  // calls ExtraWindows does not offer. A failed open is recorded and yields null.
  std::shared_ptr<MemoryWindow> Open(std::string_view path = "/life/") {
    auto name = extras->Open(path);
    EXPECT_TRUE(name.ok());
    return name.ok() ? app.Get(*name) : nullptr;
  }
  static bridge::protocol::PageStateArgs Unsaved(bool unsaved) {
    bridge::protocol::PageStateArgs s;
    s.has_unsaved = unsaved;
    s.path = "/life/";
    return s;
  }

  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  MemoryApplication app{Options(), tasks};
  FocusTracker focus{app, clock, log};
  std::unique_ptr<bridge::Bridge> bridge;
  std::shared_ptr<ExtraWindows> extras;
};

TEST_F(ExtraWindowsTest, OpensCentredFocusedAndNamesAreNeverReused) {
  auto one = Open("/life/notes?x=1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->name(), "extra-1");
  EXPECT_EQ(one->Url(), "https://site.test/life/notes?x=1");
  EXPECT_EQ(one->options().title, "青柚盒");
  // Four fifths of the 1920 by 1040 work area, centred.
  EXPECT_EQ(one->options().width, 1536);
  EXPECT_EQ(one->options().height, 832);
  // The position is half of what the size leaves over: (1920 - 1536) / 2 = 192 and (1040 - 832) /
  // 2 = 104.
  EXPECT_EQ(one->options().position, (Point{192, 104}));
  EXPECT_TRUE(one->IsVisible());
  EXPECT_EQ(app.fake_desktop().ForegroundWindow(), one->Handle());
  EXPECT_TRUE(focus.isWorkWindow(one->Handle()));

  EXPECT_EQ(Open()->name(), "extra-2");
  EXPECT_EQ(Open()->name(), "extra-3");
  // Read before the close, so that the check below asks about the very handle that was tracked.
  host::NativeHandle closed = one->Handle();
  one->Close();
  EXPECT_FALSE(focus.isWorkWindow(closed));
  // The number goes on counting although extra-1 is free again, so a late message for a closed
  // window cannot reach a newer one under the same name.
  EXPECT_EQ(Open()->name(), "extra-4");
  EXPECT_EQ(extras->Names(), (std::vector<std::string>{"extra-2", "extra-3", "extra-4"}));
}

TEST_F(ExtraWindowsTest, AWindowClosedWhileItOpensLeavesNothingBehind) {
  // The window closes the moment it comes to the front, before Open has returned: its
  // closing must find it registered, or a window that is gone would stay in the map
  // and in the page-window registry.
  bool closedEarly = false;
  std::shared_ptr<MemoryWindow> w;
  // The lookup is by name and happens on each foreground change, so w turns null at a change after
  // the close. The checks that use w therefore stand before the last Open.
  app.fake_desktop().OnForegroundChange([&](host::NativeHandle) {
    if (w = app.Get("extra-1"); w && !closedEarly) {
      // Set before Close, so a foreground change caused by the closing itself would not close the
      // window a second time.
      closedEarly = true;
      w->Close();
    }
  });
  auto name = extras->Open("/life/");
  ASSERT_TRUE(name.ok());
  ASSERT_TRUE(closedEarly);
  EXPECT_EQ(app.Get("extra-1"), nullptr);
  EXPECT_TRUE(w->options().hidden) << "created hidden, shown once registered";
  EXPECT_TRUE(extras->Names().empty());
  EXPECT_FALSE(focus.isWorkWindow(w->Handle()));
  // A late report from the closed page does not bring it back.
  extras->RecordPageState("extra-1", Unsaved(true));
  EXPECT_FALSE(extras->HasUnsaved());
  extras->SetTitle("extra-1", "late");
  EXPECT_NE(w->Title(), "late");
  // The name extra-1 is spent even though its window did not outlive its own opening.
  EXPECT_EQ(Open()->name(), "extra-2");
}

TEST_F(ExtraWindowsTest, UnsavedWorkIsTrackedAndShown) {
  auto a = Open();
  auto b = Open();
  auto c = Open();
  extras->RecordPageState("extra-1", Unsaved(false));
  EXPECT_FALSE(extras->HasUnsaved());
  extras->RecordPageState("extra-2", Unsaved(true));
  extras->RecordPageState("extra-3", Unsaved(true));
  EXPECT_TRUE(extras->HasUnsaved());
  // Both unsaved windows are put away and the saved one is brought to the front, so the foreground
  // can only be right afterwards if ShowUnsaved moved it.
  b->Minimise();
  c->Minimise();
  app.fake_desktop().SetForeground(a->Handle());
  extras->ShowUnsaved();
  host::NativeHandle front = app.fake_desktop().ForegroundWindow();
  // Two windows qualify and the test leaves open which one is chosen.
  EXPECT_TRUE(front == b->Handle() || front == c->Handle());
  extras->RecordPageState("extra-2", Unsaved(false));
  extras->RecordPageState("extra-3", Unsaved(false));
  EXPECT_FALSE(extras->HasUnsaved());
}

TEST_F(ExtraWindowsTest, ThemeProbeAndTitle) {
  auto a = Open();
  a->PostFromPage(kExtraHello);
  a->TakeScripts();
  // Has to reach windows that are already open as well as the options of those opened later: a is
  // checked for the first, b for the second.
  extras->SetTheme("night");
  EXPECT_EQ(a->Background(), (host::Rgba{26, 22, 19, 255}));
  auto b = Open();
  EXPECT_EQ(b->options().background, (host::Rgba{26, 22, 19, 255}));
  extras->SetTheme("cozy");
  EXPECT_EQ(b->Background(), (host::Rgba{247, 240, 232, 255}));

  extras->Probe();
  std::string events;
  for (auto& s : a->TakeScripts()) events += s;
  EXPECT_NE(events.find(R"("name":"page.probe","body":null)"), std::string::npos) << events;
  // Only the page that said hello is waited for, until it reports its state.
  EXPECT_FALSE(extras->AreProbesAnswered());
  extras->RecordPageState(a->name(), {false, "/a"});
  EXPECT_TRUE(extras->AreProbesAnswered());
  // A page that said hello learns whether its window is maximised.
  a->Maximise();
  events.clear();
  for (auto& s : a->TakeScripts()) events += s;
  EXPECT_NE(events.find("window.state"), std::string::npos) << events;

  extras->SetTitle("extra-1", "笔记");
  EXPECT_EQ(a->Title(), "笔记");
}

}  // namespace
}  // namespace cvl::windows
