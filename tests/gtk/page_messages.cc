// Page messages on real WebKit pages: their origin as the host sees it, forged
// origins, reserved messages, script holding until the runtime is ready, echoes.
#include <thread>

#include "gtk/host_fixture.h"

namespace cvl::host::gtk::testing {
namespace {

// A page that posts `text` once the host runtime is ready. A page of another origin
// has no page API and raises the event the API raises, as any script can.
std::string Poster(const std::string& text, const std::string& body = "") {
  return "<!doctype html><meta charset=utf-8><body>" + body +
         "<script>function post(t){window.dispatchEvent(new "
         "CustomEvent('cvlhost:post',{detail:t}));}"
         "if (window.cvlHost) cvlHost.ready.then(function(){cvlHost.postMessage('" +
         text +
         "');});"
         "else post('" +
         text + "');</script>";
}

class PageMessages : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeAppFor(server_.Origin());
  }
  PageServer server_;
};

TEST_F(PageMessages, MainFrameMessageCarriesItsAddress) {
  server_.Page("/main", Poster("hello"));
  auto w = app_->CreateWindow(Options("main", server_.Url("/main")));
  ASSERT_TRUE(w.ok()) << w.error().text();
  auto m = WaitMessage("main", "hello");
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->origin.has_value());
  EXPECT_EQ(m->origin->source, server_.Url("/main"));
  EXPECT_EQ(m->origin->top_source, server_.Url("/main"));
  EXPECT_TRUE(m->origin->is_main_frame);
  EXPECT_EQ(m->origin->origin, server_.Origin());
  EXPECT_EQ(m->origin->top_origin, server_.Origin());
  EXPECT_TRUE(m->origin->ancestor_origins.empty());
}

TEST_F(PageMessages, CrossOriginFrameCarriesTheFrameAddress) {
  server_.Page("/frame", Poster("from-frame"));
  server_.Page("/outer",
               Poster("from-outer", "<iframe src='" + server_.OtherUrl("/frame") + "'></iframe>"));
  auto w = app_->CreateWindow(Options("extra-1", server_.Url("/outer")));
  ASSERT_TRUE(w.ok());
  auto inner = WaitMessage("extra-1", "from-frame");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->origin->source, server_.OtherUrl("/frame"));
  EXPECT_EQ(inner->origin->top_source, server_.Url("/outer"));
  EXPECT_FALSE(inner->origin->is_main_frame);
  EXPECT_EQ(inner->origin->origin, server_.OtherOrigin());
  EXPECT_EQ(inner->origin->top_origin, server_.Origin());
  EXPECT_EQ(inner->origin->ancestor_origins, std::vector<std::string>{server_.Origin()});
  auto outer = WaitMessage("extra-1", "from-outer");
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE(outer->origin->is_main_frame);
}

TEST_F(PageMessages, FrameThatNavigatedAwayReportsItsNewAddress) {
  server_.Page("/second", Poster("second"));
  server_.Page("/first",
               "<!doctype html><script>cvlHost.ready.then(function(){"
               "cvlHost.postMessage('first');location.href='" +
                   server_.OtherUrl("/second") + "';});</script>");
  // Away from the site there is no page API; the frame posts as any script can.
  server_.Page("/holder", "<!doctype html><iframe src='" + server_.Url("/first") + "'></iframe>");
  auto w = app_->CreateWindow(Options("ball", server_.Url("/holder")));
  ASSERT_TRUE(w.ok());
  auto first = WaitMessage("ball", "first");
  auto second = WaitMessage("ball", "second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->origin->source, server_.Url("/first"));
  EXPECT_EQ(second->origin->source, server_.OtherUrl("/second"));
  EXPECT_FALSE(second->origin->is_main_frame);
  EXPECT_EQ(first->origin->origin, server_.Origin());
  EXPECT_EQ(second->origin->origin, server_.OtherOrigin());
}

TEST_F(PageMessages, PageCannotForgeItsOrigin) {
  // Every trick a page's own script can try: reach the host's channel directly,
  // redefine what the runtime uses, hand over objects that claim an address.
  server_.Page("/forge", R"(<!doctype html><script>
    var tries = [];
    try { window.webkit.messageHandlers.cvlhost.postMessage({k:'msg', m:'forged-direct',
          u:'https://evil.example/', f:true}); tries.push('direct-sent'); } catch (e) {}
    window.dispatchEvent(new CustomEvent('cvlhost:post', {detail: {m:'forged-object',
          u:'https://evil.example/'}}));
    try { Object.defineProperty(window, 'location', {value: {href: 'https://evil.example/'}}); } catch (e) {}
    try { Object.defineProperty(Location.prototype, 'href', {get: function(){ return 'https://evil.example/'; }}); } catch (e) {}
    String = function(){ return 'https://evil.example/'; };
    window.CustomEvent = function(){ throw new Error('x'); };
    try { history.replaceState(null, '', 'https://evil.example/'); } catch (e) {}
    cvlHost.ready.then(function(){ cvlHost.postMessage('after-tricks:' + tries.join(',')); });
  </script>)");
  auto w = app_->CreateWindow(Options("main", server_.Url("/forge")));
  ASSERT_TRUE(w.ok());
  auto m = WaitMessage("main", "after-tricks:");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->origin->source, server_.Url("/forge"));
  EXPECT_EQ(m->origin->top_source, server_.Url("/forge"));
  PumpFor(300);
  for (const auto& x : messages_) {
    EXPECT_EQ(x.text.find("forged"), std::string::npos) << x.text;
    ASSERT_TRUE(x.origin.has_value());
    EXPECT_EQ(x.origin->source.rfind(server_.Origin(), 0), 0u) << x.origin->source;
  }
}

TEST_F(PageMessages, ReservedMessagesStayWithTheHostAndEveryPostIsEchoed) {
  server_.Page("/echo", R"(<!doctype html><script>
    var echoed = [];
    window.addEventListener('cvlhost:message', function (e) {
      if (e.detail.indexOf('echo-of:') === 0) return;
      echoed.push(e.detail);
      if (e.detail === 'second') cvlHost.postMessage('echo-of:' + echoed.join('|'));
    });
    cvlHost.ready.then(function () {
      cvlHost.postMessage('cvlhost:private');
      cvlHost.postMessage('first');
      cvlHost.postMessage('second');
    });
  </script>)");
  auto w = app_->CreateWindow(Options("quick", server_.Url("/echo")));
  ASSERT_TRUE(w.ok());
  auto m = WaitMessage("quick", "echo-of:cvlhost:runtime-ready|cvlhost:private|first|second");
  EXPECT_TRUE(m.has_value());
  for (const auto& x : messages_) EXPECT_NE(x.text.rfind("cvlhost:", 0), 0u) << x.text;
  EXPECT_EQ(MessagesFrom("quick").size(), 3u);
}

TEST_F(PageMessages, ScriptsWaitForTheRuntimeAndAgainAfterNavigation) {
  server_.Page("/a", "<!doctype html><title>a</title>");
  server_.Page("/b", "<!doctype html><title>b</title>");
  auto w = app_->CreateWindow(Options("main", server_.Url("/a")));
  ASSERT_TRUE(w.ok());
  // Run before the page exists: held, then run in the ready page.
  (*w)->RunScript("cvlHost.postMessage('ran:' + document.title + ':' + document.readyState)");
  ASSERT_TRUE(Pump([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_[0].text.rfind("ran:a:", 0), 0u) << messages_[0].text;
  EXPECT_NE(messages_[0].text, "ran:a:loading");
  // A navigation resets readiness: the next script reaches the new page, not the old one.
  (*w)->SetUrl(server_.Url("/b"));
  (*w)->RunScript("cvlHost.postMessage('then:' + document.title)");
  Pump([&] {
    for (auto& x : messages_) {
      if (x.text.rfind("then:", 0) == 0) return true;
    }
    return false;
  });
  auto then = MessagesFrom("main").back();
  EXPECT_EQ(then.text, "then:b");
  EXPECT_EQ(then.origin->source, server_.Url("/b"));
}

TEST_F(PageMessages, EachMessageIsItsOwnTask) {
  server_.Page("/many",
               "<!doctype html><script>cvlHost.ready.then(function(){"
               "for (var i = 0; i < 20; i++) cvlHost.postMessage('n' + i);});</script>");
  auto w = app_->CreateWindow(Options("main", server_.Url("/many")));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(WaitMessage("main", "n19").has_value());
  EXPECT_EQ(MessagesFrom("main").size(), 20u);
}

// Scripts the shell writes into one page arrive in the order they were written, even
// when the later one is written on the UI thread while the earlier one, written on
// another thread, is still on its way there.
TEST_F(PageMessages, ScriptsReachAPageInTheOrderTheyWereWritten) {
  server_.Page("/order", "<!doctype html><title>order</title>");
  auto made = app_->CreateWindow(Options("main", server_.Url("/order")));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  auto mark = [](const std::string& label) {
    return "(window.seen = window.seen || []).push('" + label +
           "'); if (window.seen.length === 2) cvlHost.postMessage('order:' + window.seen.join());";
  };
  std::thread([&] { w->RunScript(mark("first")); }).join();
  w->RunScript(mark("second"));  // on the UI thread, with the first not run yet
  auto order = Pump([&] {
    for (auto& m : messages_) {
      if (m.text.rfind("order:", 0) == 0) return true;
    }
    return false;
  });
  ASSERT_TRUE(order);
  EXPECT_EQ(MessagesFrom("main").back().text, "order:first,second");
}

}  // namespace
}  // namespace cvl::host::gtk::testing
