/*
 * Covers what page windows share: the title bar commands a page may send, and the recovery of a
 * window whose page process has died. The second test wires a bridge, a page frame and the crash
 * reload around one window. Control then runs from hello to crash, reload and a second hello, with
 * the handshake watcher passing each change on to the frame.
 */
#include "windows/frame.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "support/handlers.h"

namespace cvl::windows {
namespace {

using host::memory::MemoryApplication;

TEST(PageWindowTest, ButtonsRunOnlyTheirThreeCommands) {
  InlineExecutor tasks;
  MemoryApplication app({}, tasks);
  auto w = app.CreateWindow(pageWindowOptions("extra-1", "t", "/x", "night", {0, 0, 800, 600}));
  ASSERT_TRUE(w.ok());
  // Commands are matched exactly, capitals included. An unknown one returns false and leaves the
  // window as it was.
  EXPECT_FALSE(RunWindowButton(**w, "window.Close"));
  EXPECT_FALSE(RunWindowButton(**w, ""));
  EXPECT_FALSE((*w)->IsMinimised());
  EXPECT_TRUE(RunWindowButton(**w, "window.minimise"));
  EXPECT_TRUE((*w)->IsMinimised());
  EXPECT_TRUE(RunWindowButton(**w, "window.toggle_maximise"));
  EXPECT_TRUE((*w)->IsMaximised());
  EXPECT_TRUE(RunWindowButton(**w, "window.close"));
  // A closed window may be gone from the app or still be listed as closed; either will do.
  EXPECT_TRUE(app.Get("extra-1") == nullptr || app.Get("extra-1")->IsClosed());
}

TEST(PageWindowTest, APageWhoseProcessDiedIsLoadedAgainAndGreetedAfresh) {
  ManualClock clock;
  Logger log{std::make_shared<MemorySink>(), &clock};
  auto bridge = std::move(
      bridge::Bridge::New("https://site.test", nullptr, test_support::AllBound(), &log).value());
  InlineExecutor tasks;
  host::AppOptions o;
  // Captures bridge by reference, so the bridge is made before the app and outlives it.
  o.on_message = [&](const std::shared_ptr<host::Window>& w, std::string m,
                     std::optional<host::OriginInfo> origin) { bridge->Receive(w, m, origin); };
  MemoryApplication app(o, tasks);
  auto made = app.CreateWindow(
      pageWindowOptions("extra-2", "t", "https://site.test/x", "", {0, 0, 800, 600}));
  ASSERT_TRUE(made.ok());
  auto w = app.Get("extra-2");
  auto frame = trackPageFrame(*bridge, *made);
  std::vector<bool> handshakes;
  // The frame hears of handshakes only through this watcher, so both the hello and its loss have
  // to be forwarded.
  bridge->WatchHandshake("extra-2", [&](bool ok) {
    handshakes.push_back(ok);
    frame->onHandshake(ok);
  });
  reloadOnCrash(*bridge, *made);
  const std::string hello =
      R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})";
  w->PostFromPage(hello);
  ASSERT_EQ(handshakes, std::vector<bool>{true});
  w->TakeScripts();

  w->CrashPage();
  EXPECT_EQ(w->ReloadCount(), 1);
  // The crash itself withdraws the handshake, before the reloaded page has said anything.
  EXPECT_EQ(handshakes, (std::vector<bool>{true, false}));
  // Nothing is written into the page until the reloaded one says hello; then it
  // learns the window's state as any new page does.
  EXPECT_FALSE(bridge->Emit(*made, "page.probe", bridge::protocol::Body::Null()));
  w->PostFromPage(std::string(host::kRuntimeReady));
  // The runtime being ready is not enough to write into the page; that waits for the hello.
  EXPECT_TRUE(w->TakeScripts().empty());
  w->PostFromPage(hello);
  std::string scripts;
  for (auto& s : w->TakeScripts()) scripts += s;
  EXPECT_NE(scripts.find(R"("name":"window.state")"), std::string::npos) << scripts;
  // The probe that Emit answered with false was held back, not lost: it arrives with the first
  // scripts after the new hello.
  EXPECT_NE(scripts.find(R"("name":"page.probe")"), std::string::npos) << scripts;
}

}  // namespace
}  // namespace cvl::windows
