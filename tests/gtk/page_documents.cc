// Documents as the real engine makes them: what the host tells of a document's origin
// and of the documents holding it, which documents get the page API, which document a
// script runs in, and what a top-level load that fails or is replaced reports.
#include "gtk/host_fixture.h"

#include <algorithm>

namespace cvl::host::gtk::testing {
namespace {

// Posts as any script can, with or without the page API.
constexpr char kPost[] =
    "function post(t){window.dispatchEvent(new CustomEvent('cvlhost:post',{detail:String(t)}));}";

// A page that says whether it was given the page API and where it is.
std::string Reporter() {
  return std::string("<!doctype html><script>") + kPost +
         "post('api:' + typeof window.cvlHost + ' ' + location.pathname + "
         "location.search);</script>";
}

// A script that reports the document it runs in.
std::string Ran(const std::string& label) {
  return "window.dispatchEvent(new CustomEvent('cvlhost:post',{detail:'ran " + label +
         " in ' + location.pathname}))";
}

class PageDocuments : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeAppFor(server_.Origin());
  }
  std::optional<PageMessage> Starting(const std::string& window, const std::string& prefix) {
    std::optional<PageMessage> found;
    Pump([&] {
      for (const auto& m : messages_) {
        if (m.window == window && m.text.rfind(prefix, 0) == 0) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Texts(const std::string& window) {
    std::vector<std::string> out;
    for (const auto& m : MessagesFrom(window)) out.push_back(m.text);
    return out;
  }
  PageServer server_;
};

TEST_F(PageDocuments, OriginsAreTheDocumentsOwnAndNameEveryHolder) {
  server_.Page("/report", Reporter());
  server_.Page("/wrap", "<!doctype html><iframe src='" + server_.Url("/report?nested") +
                            "'></iframe>" + "<script>" + kPost +
                            "post('api:' + typeof window.cvlHost + ' wrap');</script>");
  server_.Page("/holder",
               "<!doctype html>"
               "<iframe sandbox='allow-scripts' src='/report?sandboxed'></iframe>"
               "<iframe src='" +
                   server_.OtherUrl("/wrap") + "'></iframe>");
  server_.Page("/csp", Reporter(), {{"Content-Security-Policy", "sandbox allow-scripts"}});
  ASSERT_TRUE(app_->CreateWindow(Options("main", server_.Url("/holder"))).ok());
  ASSERT_TRUE(app_->CreateWindow(Options("extra-1", server_.Url("/csp?top"))).ok());

  // A sandboxed frame at a site address: the opaque origin, and no page API.
  auto sandboxed = WaitMessage("main", "api:undefined /report?sandboxed");
  ASSERT_TRUE(sandboxed.has_value());
  EXPECT_EQ(sandboxed->origin->source, server_.Url("/report?sandboxed"));
  EXPECT_EQ(sandboxed->origin->origin, "null");
  EXPECT_EQ(sandboxed->origin->top_origin, server_.Origin());
  EXPECT_EQ(sandboxed->origin->ancestor_origins, std::vector<std::string>{server_.Origin()});

  // Another site's frame: no page API either.
  auto wrap = WaitMessage("main", "api:undefined wrap");
  ASSERT_TRUE(wrap.has_value());
  EXPECT_EQ(wrap->origin->origin, server_.OtherOrigin());

  // A site page inside it has the site's origin, and the holders say where it is.
  auto nested = WaitMessage("main", "api:object /report?nested");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->origin->origin, server_.Origin());
  EXPECT_EQ(nested->origin->top_origin, server_.Origin());
  EXPECT_EQ(nested->origin->ancestor_origins,
            (std::vector<std::string>{server_.OtherOrigin(), server_.Origin()}));

  // A whole window of a site address served as a sandboxed document.
  auto top = WaitMessage("extra-1", "api:undefined /csp?top");
  ASSERT_TRUE(top.has_value());
  EXPECT_TRUE(top->origin->is_main_frame);
  EXPECT_EQ(top->origin->source, server_.Url("/csp?top"));
  EXPECT_EQ(top->origin->origin, "null");
  EXPECT_EQ(top->origin->top_origin, "null");
}

TEST_F(PageDocuments, ScriptsRunOnlyInTheDocumentTheyWereWrittenFor) {
  const std::string ready =
      "<!doctype html><script>cvlHost.ready.then(function(){cvlHost.postMessage('";
  server_.Page("/a", ready + "a-ready');});</script>");
  server_.Page("/c", ready + "c-ready');});</script>");
  // Another site's page, slow to come, that asks for scripts as a page would.
  server_.SlowPage("/foreign",
                   std::string("<!doctype html><script>") + kPost +
                       "post('cvlhost:runtime-ready');post('foreign-up');</script>",
                   800);
  auto made = app_->CreateWindow(Options("main", server_.Url("/a")));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  ASSERT_TRUE(WaitMessage("main", "a-ready").has_value());
  w->RunScript(Ran("one"));
  ASSERT_TRUE(WaitMessage("main", "ran one in /a").has_value());

  // The page leaves for another site; what is written meanwhile is the old page's.
  w->RunScript("location.href = '" + server_.OtherUrl("/foreign") + "'");
  w->RunScript(Ran("two"));
  ASSERT_TRUE(WaitMessage("main", "foreign-up").has_value());
  // Nothing is written into the other site's page.
  w->RunScript(Ran("three"));
  PumpFor(300);

  // The host's own load: what is written from now on is for the page it brings.
  w->SetUrl(server_.Url("/c"));
  w->RunScript(Ran("four"));
  ASSERT_TRUE(WaitMessage("main", "ran four in /c").has_value());
  PumpFor(300);
  for (const auto& text : Texts("main")) {
    EXPECT_EQ(text.find("in /foreign"), std::string::npos) << text;
    EXPECT_EQ(text.find("ran three"), std::string::npos) << text;
    if (text.rfind("ran two", 0) == 0) EXPECT_EQ(text, "ran two in /a");
  }
}

TEST_F(PageDocuments, ShellPagesGetTheApiAndScripts) {
  assets_ = [](const AssetRequest&) -> AssetResponse {
    return {200,
            {{"Content-Type", "text/html"}},
            "<!doctype "
            "html><script>cvlHost.ready.then(function(){cvlHost.postMessage('shell-ready');});</"
            "script>"};
  };
  auto made = app_->CreateWindow(Options("menu", "/menu.html"));
  ASSERT_TRUE(made.ok());
  (*made)->RunScript(Ran("early"));  // before the page exists: held for it
  auto up = WaitMessage("menu", "shell-ready");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->origin->origin, std::string(kAssetOrigin));
  EXPECT_TRUE(WaitMessage("menu", "ran early in /menu.html").has_value());
}

TEST_F(PageDocuments, FailedLoadsAreToldAndShowNoErrorPage) {
  const int port = RefusingPort();
  ASSERT_NE(port, 0);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(port) + "/life/";
  auto seen = std::make_shared<std::vector<PageLoad>>();
  auto& loads = *seen;
  WindowOptions o = Options("main", nowhere);
  o.on_page_load = [seen](const PageLoad& l) { seen->push_back(l); };
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(Pump([&] { return !loads.empty(); }));
  PumpFor(300);
  // No document came: not the site's, not the engine's error page.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].kind, PageLoad::Kind::Failed);
  EXPECT_EQ(loads[0].url, nowhere);
  EXPECT_NE(loads[0].error, "");

  // A page of the site that fails to go somewhere stays, and scripts reach it again.
  auto w = *made;
  server_.Page(
      "/stay",
      "<!doctype "
      "html><script>cvlHost.ready.then(function(){cvlHost.postMessage('stay-ready');});</script>");
  w->SetUrl(server_.Url("/stay"));
  ASSERT_TRUE(WaitMessage("main", "stay-ready").has_value());
  loads.clear();
  w->RunScript("location.href = '" + nowhere + "'");
  ASSERT_TRUE(Pump([&] { return !loads.empty(); }));
  EXPECT_EQ(loads[0].kind, PageLoad::Kind::Failed);
  w->RunScript(Ran("after"));
  EXPECT_TRUE(WaitMessage("main", "ran after in /stay").has_value());
}

TEST_F(PageDocuments, ALoadReplacedByAnotherIsNoFailure) {
  server_.SlowPage("/slow", "<!doctype html><title>slow</title>", 2000);
  server_.Page("/fast", "<!doctype html><title>fast</title>");
  auto seen = std::make_shared<std::vector<PageLoad>>();
  auto& loads = *seen;
  WindowOptions o = Options("main", server_.Url("/slow"));
  o.on_page_load = [seen](const PageLoad& l) { seen->push_back(l); };
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok());
  // Replaced while its answer is on the way.
  auto asked = [&](const std::string& path) {
    auto r = server_.Requested();
    return std::find(r.begin(), r.end(), path) != r.end();
  };
  ASSERT_TRUE(Pump([&] { return asked("/slow"); })) << server_.RequestedText();
  (*made)->SetUrl(server_.Url("/fast"));
  ASSERT_TRUE(Pump([&] { return !loads.empty(); })) << server_.RequestedText();
  PumpFor(500);
  ASSERT_EQ(loads.size(), 1u) << server_.RequestedText();
  EXPECT_EQ(loads[0].kind, PageLoad::Kind::Committed);
  EXPECT_EQ(loads[0].url, server_.Url("/fast"));
}

}  // namespace
}  // namespace cvl::host::gtk::testing
