// The host contract: run by each host's test program with that host's driver.
#include <atomic>
#include <thread>

#include "host/contract/host_contract.h"
#include "host/resolve_url.h"

namespace cvl::host::contract {
namespace {

TEST_P(HostContract, WindowsAreMadeFoundKeptByAHookAndClosedOnce) {
  Application& app = host_->Make({});
  EXPECT_FALSE(app.CreateWindow(Options("", "/a.html")).ok());
  auto made = app.CreateWindow(Options("main", "/a.html"));
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<Window> w = *made;
  EXPECT_EQ(app.FindWindow("main"), w);
  EXPECT_FALSE(app.CreateWindow(Options("main", "/b.html")).ok()) << "a name is one window";

  int closing = 0;
  w->OnEvent(WindowEvent::Closing, [&] { ++closing; });
  ListenerId keep = w->HookEvent(WindowEvent::Closing, [](EventHookContext& c) { c.Cancel(); });
  w->Close();
  ASSERT_TRUE(host_->Until([&] { return w->IsVisible(); }));
  EXPECT_EQ(app.FindWindow("main"), w) << "a hook kept it";
  EXPECT_EQ(closing, 0);

  w->RemoveListener(keep);
  w->Close();
  ASSERT_TRUE(host_->Until([&] { return app.FindWindow("main") == nullptr; }));
  EXPECT_EQ(closing, 1);
  w->Close();  // closing again does nothing
  EXPECT_EQ(closing, 1);
  // The name is free again.
  EXPECT_TRUE(app.CreateWindow(Options("main", "/b.html")).ok());
}

TEST_P(HostContract, AtShutdownEveryWindowClosesAfterTheShutdownWorkAndNoHookKeepsIt) {
  Application& app = host_->Make({});
  std::vector<std::string> seen;
  std::shared_ptr<Window> w;
  app.OnStarted([&] {
    auto made = app.CreateWindow(Options("main", "/a.html"));
    ASSERT_TRUE(made.ok());
    w = *made;
    w->HookEvent(WindowEvent::Closing, [&](EventHookContext& c) {
      seen.push_back("hook");
      c.Cancel();  // too late
    });
    w->OnEvent(WindowEvent::Closing, [&] { seen.push_back("closing"); });
    app.Quit();
  });
  app.OnShutdown([&] { seen.push_back("shutdown"); });
  ASSERT_TRUE(app.Run().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"shutdown", "hook", "closing"}));
  EXPECT_EQ(app.FindWindow("main"), nullptr);
  EXPECT_TRUE(app.IsShuttingDown());
}

// A script written after SetUrl is for the document that load brings: it waits for that
// document to say it is ready and never runs in the one before. A bare path is a page
// of the local asset origin, on every host.
TEST_P(HostContract, AfterSetUrlScriptsWaitForTheNewDocument) {
  Application& app = host_->Make({});
  auto made = app.CreateWindow(Options("main", "/first.html"));
  ASSERT_TRUE(made.ok());
  Window& w = **made;
  host_->PageArrives(w);
  w.RunScript(host_->Mark("one"));
  ASSERT_TRUE(host_->Until([&] { return host_->Marks(w).size() == 1; }));

  w.SetUrl("/second.html");
  w.RunScript(host_->Mark("two"));
  host_->PageArrives(w);
  ASSERT_TRUE(host_->Until([&] { return host_->Marks(w).size() == 2; }));
  using Mark = std::pair<std::string, std::string>;
  EXPECT_EQ(host_->Marks(w), (std::vector<Mark>{{"one", "cvl-asset://app/first.html"},
                                                {"two", "cvl-asset://app/second.html"}}));
}

TEST(HostContractUrls, ABarePathIsAPageOfTheLocalAssetOrigin) {
  EXPECT_EQ(ResolveUrl("/menu.html?x=1"), "cvl-asset://app/menu.html?x=1");
  EXPECT_EQ(ResolveUrl("/"), "cvl-asset://app/");
  // Everything else is taken as it is: a network-path reference names another host.
  for (const char* same : {"//evil.example/x", "https://example.com/a", "about:blank", ""}) {
    EXPECT_EQ(ResolveUrl(same), same);
  }
}

// Listeners, the lifecycle work and the page-asset handler run on the UI thread, whatever
// thread caused them.
TEST_P(HostContract, CallbacksRunOnTheUiThread) {
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<std::string> seen, elsewhere;
  auto on = [&](const std::string& what) {
    seen.push_back(what);
    if (std::this_thread::get_id() != ui) elsewhere.push_back(what);
  };
  Application& app = host_->Make({});
  std::thread worker;
  app.OnStarted([&] {
    on("started");
    auto made = app.CreateWindow(Options("main", "/a.html"));
    ASSERT_TRUE(made.ok());
    std::shared_ptr<Window> w = *made;
    w->OnEvent(WindowEvent::Hidden, [&] { on("hidden"); });
    w->OnEvent(WindowEvent::Closing, [&] { on("closing"); });
    // Caused from another thread; told on the UI thread, in the order asked.
    worker = std::thread([&app, w] {
      w->Hide();
      w->Close();
      app.Quit();
    });
  });
  app.OnShutdown([&] { on("shutdown"); });
  ASSERT_TRUE(app.Run().ok());
  worker.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "hidden", "closing", "shutdown"}));
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.front();
}

}  // namespace
}  // namespace cvl::host::contract
