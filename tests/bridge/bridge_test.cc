/*
 * Drives a Bridge from both ends without a browser: tests post page messages through Receive with
 * a chosen sender origin, push events with Emit, and read the scripts that reach a MemoryWindow. A
 * channel must complete a hello before other commands are answered or events are written; bye, a
 * new document or Forget takes it back to the start. Messages that fail the checks on size,
 * origin, envelope, window or handshake get no reply, only a count and a log record. Commands
 * refused after the handshake do get one, with a failure code.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include "support/envelope.h"
#include "support/handlers.h"
#include "support/origins.h"

#include <thread>

#include "host/memory/memory_host.h"

namespace cvl::bridge {
namespace {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;
using namespace protocol;

using test_support::kLifeOrigin;
// Two distinct page ids of accepted length, so that a script shows which hello it belongs to.
// BadHelloLeavesTheChannelUnverified covers one that is too short.
constexpr const char* kPageA = "aaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kPageB = "bbbbbbbbbbbbbbbbbbbbbb";

// Stands in for the source of state and echoes the kind it is asked for. A test can thus see in
// the reply that window extra-2 was looked up as extra.
class FakeStatus : public SnapshotSource {
 public:
  Body Snapshot(std::string_view kind) override {
    return Body{"{\"window\":\"" + std::string(kind) + "\"}"};
  }
  void AttachBridge(Bridge* b) override { attached = b; }
  // Not owned. It lets a test check that the bridge attached itself to its source.
  Bridge* attached = nullptr;
};

using test_support::Env;

// The page id goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string Hello(std::int64_t id, const char* page) {
  return Env(id, "hello", std::string("{\"page_id\":\"") + page + "\"}");
}

// Wraps the expected JSON just as the bridge does, so tests can compare whole scripts and not only
// fragments.
std::string Receive(const std::string& json) {
  return script(json);
}

// What a host tells of a sender: its origin, the top-level document's and those of the
// documents holding it (the addresses, for the log, are the origins).
host::OriginInfo From(std::string origin, std::string top, std::vector<std::string> holders = {}) {
  // Both strings are copied into the address fields before being moved into the origin fields; the
  // other order would leave the addresses unspecified. Having no holders makes the sender a main
  // frame, so cases that need a contradiction change the flag afterwards.
  host::OriginInfo o;
  o.source = origin;
  o.top_source = top;
  o.origin = std::move(origin);
  o.top_origin = std::move(top);
  o.ancestor_origins = std::move(holders);
  o.is_main_frame = o.ancestor_origins.empty();
  return o;
}

// Member order matters. The bridge is declared last and so destroyed first, while the log and the
// status it was given pointers to still exist; likewise the executor is declared before the
// application that is built with it.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : log(sink, nullptr), app(host::AppOptions{}, tasks) {}

  void SetUp() override { Rebuild(test_support::AllBound()); }
  // Replaces the bridge and with it all channels and watchers: a test that calls this has to
  // register its watchers and say hello again. The old bridge is gone before the new one is made,
  // so the two never share the status source.
  void Rebuild(Handlers h, Clock* clock = nullptr) {
    bridge.reset();
    auto b = Bridge::New(kLifeOrigin, &status, std::move(h), &log, clock);
    ASSERT_TRUE(b.ok()) << b.error().text();
    bridge = std::move(b.value());
  }
  // The name decides the window's kind and which commands it may use. The cast gives tests the
  // recorded scripts and the page controls that the general window type does not offer.
  std::shared_ptr<MemoryWindow> Win(const std::string& name) {
    host::WindowOptions o;
    o.name = name;
    o.url = std::string(kLifeOrigin) + "/";
    return std::static_pointer_cast<MemoryWindow>(app.CreateWindow(o).value());
  }
  // Leaving out the origin means a proper site page, whereas passing nullopt means that the host
  // told no origin at all, which is refused.
  void Post(const std::shared_ptr<MemoryWindow>& w, const std::string& msg,
            std::optional<host::OriginInfo> o = host::memory::PageOrigin(kLifeOrigin)) {
    bridge->Receive(w, msg, o);
  }
  std::vector<std::string> Rejections() { return sink->Find("桥接丢弃消息"); }

  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log;
  InlineExecutor tasks;
  MemoryApplication app;
  FakeStatus status;
  std::unique_ptr<Bridge> bridge;
};

// Before hello Emit returns false both for an event that is queued and for one that is dropped, so
// the difference shows only once the queue is written. The second navigate takes the place of the
// first but goes behind page.probe, hence the order reply, probe, navigate 2.
TEST_F(BridgeTest, HelloRepliesWithSnapshotThenQueuedEvents) {
  auto w = Win("extra-2");
  EXPECT_FALSE(bridge->Emit(w, "navigate", Body{"1"}));
  EXPECT_FALSE(bridge->Emit(w, "page.probe", Body::Null()));
  EXPECT_FALSE(bridge->Emit(w, "navigate", Body{"2"}));  // replaces the first, moves to the end
  EXPECT_FALSE(bridge->Emit(w, "state", Body{"{}"}));    // dropped before hello
  EXPECT_TRUE(w->Scripts().empty());

  Post(w, Hello(1, kPageA));
  EXPECT_EQ(
      w->TakeScripts(),
      (std::vector<std::string>{
          Receive(
              R"({"type":"reply","page_id":"aaaaaaaaaaaaaaaaaaaaaa","id":1,"success":true,"code":0,"msg":"","body":{"window":"extra"}})"),
          Receive(
              R"({"type":"event","page_id":"aaaaaaaaaaaaaaaaaaaaaa","name":"page.probe","body":null})"),
          Receive(
              R"({"type":"event","page_id":"aaaaaaaaaaaaaaaaaaaaaa","name":"navigate","body":2})"),
      }));
  // With the handshake done, a state event is written at once and Emit returns true.
  EXPECT_TRUE(bridge->Emit(w, "state", Body{"{}"}));
  EXPECT_EQ(
      w->TakeScripts(),
      (std::vector<std::string>{Receive(
          R"({"type":"event","page_id":"aaaaaaaaaaaaaaaaaaaaaa","name":"state","body":{}})")}));
  EXPECT_EQ(status.attached, bridge.get());
}

TEST_F(BridgeTest, EventsBetweenHelloAndItsReplyWaitBehindTheReply) {
  auto w = Win("main");
  Handlers h = test_support::AllBound();
  h.title_set = [&](const std::string&, const TitleSetArgs&) -> Result<Body> {
    return Body::Null();
  };
  // A watcher emits while the hello is being handled: the event must follow the reply.
  bridge->WatchHandshake("main", [&](bool ok) {
    if (ok) {
      // Emit already answers true here, although the event is held back until the reply has been
      // written.
      EXPECT_TRUE(bridge->Emit(w, "window.state", Body{"{}"}));
    }
  });
  Post(w, Hello(1, kPageA));
  auto scripts = w->TakeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"type\":\"reply\""), std::string::npos);
  EXPECT_NE(scripts[1].find("\"name\":\"window.state\""), std::string::npos);
}

// Each row must be dropped without a reply, counted once and logged once with its reason. In the
// first row the 16370 letters plus quotes and envelope exceed the size limit. Reasons that start
// with a quote are ones the log format puts in quotes; the envelope row leaves its quote open, so
// it matches whatever detail follows.
TEST_F(BridgeTest, Rejections) {
  auto main = Win("main");
  struct Case {
    std::string window;
    std::string message;
    std::optional<host::OriginInfo> origin;
    std::string reason;
  } cases[] = {
      {"main", Env(1, "hello", "\"" + std::string(16370, 'x') + "\""),
       From(kLifeOrigin, kLifeOrigin), "消息超长"},
      {"main", Hello(1, kPageA), std::nullopt, "来源不符"},
      {"main", Hello(1, kPageA),
       From(kLifeOrigin, "https://evil.example", {"https://evil.example"}), "来源不符"},
      {"main", Hello(1, kPageA), From("https://evil.example", kLifeOrigin, {kLifeOrigin}),
       "来源不符"},
      {"main", Hello(1, kPageA), From("http://life.example.com", "http://life.example.com"),
       "来源不符"},
      {"main", Hello(1, kPageA), From("https://life.example.com:443", kLifeOrigin), "来源不符"},
      {"main", Hello(1, kPageA), From("https://u@life.example.com", kLifeOrigin), "来源不符"},
      {"main", Hello(1, kPageA), From("", ""), "来源不符"},
      // Addresses alone are no origins: a host that tells none is not believed.
      {"main", Hello(1, kPageA),
       [] {
         host::OriginInfo o;
         o.source = o.top_source = kLifeOrigin;
         o.is_main_frame = true;
         return o;
       }(),
       "来源不符"},
      // A document with an opaque origin at a site address: a sandboxed frame, and a
      // whole page served as a sandboxed document.
      {"main", Hello(1, kPageA),
       [] {
         auto o = From("null", kLifeOrigin, {kLifeOrigin});
         // The address still names the site while the origin is null, so a check on the address
         // would wrongly let this sender in.
         o.source = std::string(kLifeOrigin) + "/uploads/preview.html";
         return o;
       }(),
       "来源不符"},
      {"main", Hello(1, kPageA),
       [] {
         auto o = From("null", "null");
         o.source = o.top_source = std::string(kLifeOrigin) + "/uploads/preview.html";
         return o;
       }(),
       "来源不符"},
      // A site page inside another site's frame inside the site's page.
      {"main", Hello(1, kPageA),
       From(kLifeOrigin, kLifeOrigin, {"https://widgets.example", kLifeOrigin}), "来源不符"},
      // A frame that names no holders, a main frame that names some.
      {"main", Hello(1, kPageA),
       [] {
         auto o = From(kLifeOrigin, kLifeOrigin);
         // From marks a sender without holders as a main frame; clearing the flag makes the record
         // contradict itself. The row after this one builds the opposite contradiction.
         o.is_main_frame = false;
         return o;
       }(),
       "来源不符"},
      {"main", Hello(1, kPageA),
       [] {
         auto o = From(kLifeOrigin, kLifeOrigin, {kLifeOrigin});
         o.is_main_frame = true;
         return o;
       }(),
       "来源不符"},
      {"main", "not json", From(kLifeOrigin, kLifeOrigin), "\"不是合格的命令：信封不合格："},
      {"extra-0", Hello(1, kPageA), From(kLifeOrigin, kLifeOrigin), "窗口名不认识"},
      {"menu", Hello(1, kPageA), From(kLifeOrigin, kLifeOrigin), "窗口名不认识"},
      {"main", Env(2, "title.set", R"({"title":"x"})"), From(kLifeOrigin, kLifeOrigin),
       "\"未握手的页面发来命令 title.set\""},
  };
  std::int64_t n = 0;
  for (const Case& c : cases) {
    // The rows for main share one window. None of the earlier ones may complete a handshake, or
    // the last row's title.set would be answered and not refused.
    auto w = c.window == "main" ? main : Win(c.window);
    sink->Clear();
    Post(w, c.message, c.origin);
    ++n;
    EXPECT_TRUE(w->Scripts().empty()) << c.reason;
    EXPECT_EQ(bridge->rejected(), n);
    auto lines = Rejections();
    ASSERT_EQ(lines.size(), 1u) << c.reason;
    EXPECT_NE(lines[0].find(" reason=" + c.reason), std::string::npos) << lines[0];
  }
  // The attributes, in order.
  sink->Clear();
  // Clearing the sink does not reset the bridge's own total, so this refusal is number n + 1.
  Post(main, Hello(1, kPageA), From("https://evil.example", kLifeOrigin, {kLifeOrigin}));
  auto line = Rejections().at(0);
  EXPECT_NE(
      line.find(
          " level=WARN msg=桥接丢弃消息 reason=来源不符 window=main sender=https://evil.example "
          "top=https://life.example.com bytes=72 rejected_total=" +
          std::to_string(n + 1) + "\n"),
      std::string::npos)
      << line;
}

TEST_F(BridgeTest, OriginsMatchHostWithoutRegardToCase) {
  auto w = Win("main");
  // Letter case is forgiven in scheme and host, but a default port spelled out is not: Rejections
  // has a row where :443 is refused.
  Post(w, Hello(1, kPageA), From("HTTPS://LIFE.Example.com", "https://LIFE.example.com"));
  EXPECT_EQ(bridge->rejected(), 0);
  EXPECT_EQ(w->Scripts().size(), 1u);
}

// Once the page has said hello, a bad command gets an answer and is not counted as rejected. A
// command that main may not use and one that does not exist give the same code and text, so the
// page cannot tell them apart. Unfit arguments get another code and the list of fields.
TEST_F(BridgeTest, RepliesWithFailures) {
  auto main = Win("main");
  Post(main, Hello(1, kPageA));
  // Takes the hello reply away so that only the answers to the commands below are compared.
  main->TakeScripts();

  Post(main, Env(2, "ball.status", R"({"mode":"idle"})"));
  Post(main, Env(3, "no.such"));
  Post(main, Env(4, "title.set", "{}"));
  EXPECT_EQ(
      main->TakeScripts(),
      (std::vector<std::string>{
          Receive(
              R"({"type":"reply","page_id":"aaaaaaaaaaaaaaaaaaaaaa","id":2,"success":false,"code":70101,"msg":"命令不认识或这个窗口不能用","body":null})"),
          Receive(
              R"({"type":"reply","page_id":"aaaaaaaaaaaaaaaaaaaaaa","id":3,"success":false,"code":70101,"msg":"命令不认识或这个窗口不能用","body":null})"),
          Receive(
              R"({"type":"reply","page_id":"aaaaaaaaaaaaaaaaaaaaaa","id":4,"success":false,"code":70102,"msg":"参数不合格","body":{"fields":["title"]}})"),
      }));
  EXPECT_EQ(bridge->rejected(), 0);
}

TEST_F(BridgeTest, HandlerErrorsAndBodies) {
  Handlers h = test_support::AllBound();
  int calls = 0;
  h.update_check = [&](const std::string&, const NoArgs&) -> Result<Body> {
    ++calls;
    return Body{R"({"phase":"idle"})"};
  };
  h.window_close = [&](const std::string&, const NoArgs&) -> Result<Body> {
    ++calls;
    // The code and message of the failure reach the page; the text added by Wrap does not.
    return MakeFailure(kCodeInstalling, kMsgInstalling).Wrap("关窗口");
  };
  h.window_minimise = [&](const std::string&, const NoArgs&) -> Result<Body> {
    ++calls;
    // An error that carries no failure is sent under the general code 70103, with its own text as
    // the message.
    return Error("最小化失败");
  };
  Rebuild(h);
  auto w = Win("extra-5");
  Post(w, Hello(1, kPageA));
  w->TakeScripts();
  Post(w, Env(2, "update.check"));
  Post(w, Env(3, "window.close"));
  Post(w, Env(4, "window.minimise"));
  EXPECT_EQ(calls, 3);
  auto s = w->TakeScripts();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NE(s[0].find(R"("id":2,"success":true,"code":0,"msg":"","body":{"phase":"idle"})"),
            std::string::npos);
  EXPECT_NE(s[1].find(R"("id":3,"success":false,"code":70105,"msg":"正在换新版","body":null)"),
            std::string::npos);
  EXPECT_NE(s[2].find(R"("id":4,"success":false,"code":70103,"msg":"最小化失败","body":null)"),
            std::string::npos);
}

// The reply to a refused hello has an empty page_id, since no valid id was taken over. Emit then
// still returns false, as before any hello.
TEST_F(BridgeTest, BadHelloLeavesTheChannelUnverified) {
  auto w = Win("ball");
  Post(w, Env(1, "hello", R"({"page_id":"short"})"));
  auto s = w->TakeScripts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(
      s[0].find(
          R"("page_id":"","id":1,"success":false,"code":70102,"msg":"参数不合格","body":{"fields":["page_id"]})"),
      std::string::npos);
  EXPECT_FALSE(bridge->Emit(w, "quiet", Body::Null()));
}

// Bye closes the channel but is itself answered. Afterwards events queue again and commands are
// refused, until hello 4 reopens it and releases the summon. Hello 5 arrives without a bye in
// between and simply takes over with its new page id.
TEST_F(BridgeTest, ByeAndRepeatedHello) {
  auto w = Win("quick");
  std::vector<bool> watched;
  bridge->WatchHandshake("quick", [&](bool v) { watched.push_back(v); });
  Post(w, Hello(1, kPageA));
  Post(w, Env(2, "bye"));
  auto s = w->TakeScripts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(
      s[1].find(
          R"("page_id":"aaaaaaaaaaaaaaaaaaaaaa","id":2,"success":true,"code":0,"msg":"","body":null)"),
      std::string::npos);
  EXPECT_FALSE(bridge->Emit(w, "quick.summon", Body{"{}"}));  // queued again
  Post(w, Env(3, "quick.held", R"({"is_held":true})"));
  EXPECT_EQ(bridge->rejected(), 1);

  Post(w, Hello(4, kPageA));
  Post(w, Hello(5, kPageB));
  s = w->TakeScripts();
  ASSERT_EQ(s.size(), 3u);  // reply 4, the queued summon, reply 5
  EXPECT_NE(s[1].find("quick.summon"), std::string::npos);
  EXPECT_NE(s[2].find(R"("page_id":"bbbbbbbbbbbbbbbbbbbbbb","id":5)"), std::string::npos);
  EXPECT_TRUE(bridge->Emit(w, "quiet", Body::Null()));
  EXPECT_NE(w->TakeScripts().at(0).find(R"("page_id":"bbbbbbbbbbbbbbbbbbbbbb")"),
            std::string::npos);
  // In turn: hello 1, bye, hello 4, hello 5. A repeated hello tells the watcher true again, with
  // no false before it.
  EXPECT_EQ(watched, (std::vector<bool>{true, false, true, true}));
}

TEST_F(BridgeTest, ANewDocumentStartsTheChannelOverAndGetsNothingMeantForTheOldOne) {
  auto w = Win("main");
  std::vector<bool> told;
  bridge->WatchHandshake("main", [&](bool ok) { told.push_back(ok); });
  // The page asks for something and leaves while the answer is being worked out.
  Handlers h = test_support::AllBound();
  h.settings_change = [&](const std::string&, const SettingsChangeArgs&) -> Result<Body> {
    // The page changes while its command is still being handled, so the channel that asked is gone
    // by the time the handler returns and there is nobody to reply to.
    w->CommitPage("https://other.example/");
    return Body::Null();
  };
  Rebuild(h);
  // Watchers belong to one bridge, and Rebuild has just made a new one.
  bridge->WatchHandshake("main", [&](bool ok) { told.push_back(ok); });
  Post(w, Hello(1, kPageA));
  w->TakeScripts();
  Post(w, Env(2, "settings.change", R"({"is_ball_visible":false})"));
  // The answer was for the page that left; the window hears of the leave as of a bye.
  EXPECT_TRUE(w->Scripts().empty());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  // Nothing is written until a page says hello again: events wait, states are dropped.
  EXPECT_FALSE(bridge->Emit(w, "quiet", Body::Null()));
  EXPECT_FALSE(bridge->Emit(w, "state", Body{"{}"}));
  Post(w, Env(3, "title.set", R"({"title":"x"})"));
  EXPECT_TRUE(w->Scripts().empty());
  EXPECT_EQ(Rejections().size(), 1u);

  // A page that had not said hello has nothing to take back.
  w->CommitPage(std::string(kLifeOrigin) + "/again");
  // The channel was already unverified, so this new document does not tell the watcher false a
  // second time.
  EXPECT_EQ(told.size(), 2u);

  // The next site page says hello and gets its answer, then what waited for it.
  w->PostFromPage(std::string(host::kRuntimeReady));
  Post(w, Hello(1, kPageB));
  auto scripts = w->TakeScripts();
  // The reply and the waiting quiet event; the state event emitted in between was dropped, not
  // queued.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"page_id\":\"bbbbbbbbbbbbbbbbbbbbbb\",\"id\":1,\"success\":true"),
            std::string::npos);
  EXPECT_NE(scripts[1].find("\"name\":\"quiet\""), std::string::npos);
  EXPECT_EQ(told.back(), true);
}

// Each pair of window and reason gets its own allowance of full records per minute; beyond it
// refusals are only counted. The manual clock lets the test step from one minute to the next.
TEST_F(BridgeTest, RefusalRecordsAreBoundedPerWindowAndKind) {
  ManualClock clock;
  Rebuild(test_support::AllBound(), &clock);
  auto main = Win("main");
  auto extra = Win("extra-1");
  const auto evil = From("https://evil.example", kLifeOrigin, {kLifeOrigin});
  auto records = [&](const std::string& reason, const std::string& window) {
    int n = 0;
    for (const auto& l : Rejections()) {
      // The blank after the window name keeps extra-1 from matching a longer name such as
      // extra-10.
      n += l.find(" reason=" + reason + " window=" + window + " ") != std::string::npos;
    }
    return n;
  };
  auto counts = [&] { return sink->Find("桥接丢弃消息过多，只记条数"); };

  for (int i = 0; i < 25; ++i) Post(main, Hello(1, kPageA), evil);
  for (int i = 0; i < 5; ++i) Post(extra, Hello(1, kPageA), evil);
  for (int i = 0; i < 12; ++i) Post(main, std::string(16385, ' '));
  // 25 + 5 + 12 = 42: the total counts each refusal, recorded or not.
  EXPECT_EQ(bridge->rejected(), 42);
  EXPECT_EQ(records("来源不符", "main"), kRefusalBurst);
  EXPECT_EQ(records("来源不符", "extra-1"), 5);
  EXPECT_EQ(records("消息超长", "main"), kRefusalBurst);
  EXPECT_TRUE(counts().empty());

  // The minute ends: what was left out is one record each, with its count.
  clock.Advance(kRefusalMinute);
  auto closed = counts();
  // Main left out 25 - 10 = 15 for the origin and 12 - 10 = 2 for the size. The five of extra-1
  // all had records, so no count is written for it.
  ASSERT_EQ(closed.size(), 2u);
  std::string all = closed[0] + closed[1];
  EXPECT_NE(all.find("reason=来源不符 window=main count=15"), std::string::npos) << all;
  EXPECT_NE(all.find("reason=消息超长 window=main count=2"), std::string::npos) << all;

  // The flood goes on: the next minute is only counted.
  sink->Clear();
  // Four would fit the allowance, but the minute before overflowed, so they appear only as count=4
  // when this minute ends.
  for (int i = 0; i < 4; ++i) Post(main, Hello(1, kPageA), evil);
  EXPECT_TRUE(Rejections().empty());
  clock.Advance(kRefusalMinute);
  ASSERT_EQ(counts().size(), 1u);
  EXPECT_NE(counts()[0].find("reason=来源不符 window=main count=4"), std::string::npos)
      << counts()[0];

  // After a quiet minute a refusal has its record again, with its address cut short.
  sink->Clear();
  clock.Advance(kRefusalMinute);
  auto far = From("https://evil.example", kLifeOrigin, {kLifeOrigin});
  far.source = "https://evil.example/" + std::string(5000, 'a');
  Post(main, Hello(1, kPageA), far);
  ASSERT_EQ(Rejections().size(), 1u);
  auto sender = Rejections()[0].substr(Rejections()[0].find(" sender="));
  // Offsets are in bytes, so the ellipsis adds three. The cut keeps a 5000-letter address from
  // filling the log.
  EXPECT_EQ(sender.find(" top="),
            std::string(" sender=").size() + kLoggedAddressBytes + std::string("…").size())
      << sender;
  // 42 from the first minute, 4 from the second and this one.
  EXPECT_EQ(bridge->rejected(), 47);
}

TEST_F(BridgeTest, ForgetStartsAFreshChannel) {
  auto w = Win("extra-1");
  Post(w, Hello(1, kPageA));
  // The window is the same, yet its handshake is gone: Emit returns false and does not write to
  // it.
  bridge->Forget("extra-1");
  EXPECT_FALSE(bridge->Emit(w, "page.probe", Body::Null()));
}

// A name that is no known kind gets no queue; the event is lost with an error record, since no
// hello could ever release it.
TEST_F(BridgeTest, EmitToUnknownWindowIsLogged) {
  auto w = Win("menu");
  EXPECT_FALSE(bridge->Emit(w, "state", Body::Null()));
  auto lines = sink->Find("给不认识的窗口推事件");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=给不认识的窗口推事件 window=menu event=state"),
            std::string::npos);
}

TEST_F(BridgeTest, UnencodableBodyIsLoggedAndNotSent) {
  auto w = Win("main");
  Post(w, Hello(1, kPageA));
  w->TakeScripts();
  // Emit returns true although nothing is sent: the result tells that the channel is verified, not
  // that the event got out.
  EXPECT_TRUE(bridge->Emit(w, "state", Body{"", true}));
  EXPECT_TRUE(w->Scripts().empty());
  EXPECT_EQ(sink->Find("桥接消息编码失败").size(), 1u);
}

TEST_F(BridgeTest, BroadcastStateReachesVerifiedChannelsWithTheirKind) {
  auto main = Win("main");
  auto ball = Win("ball");
  auto extra = Win("extra-9");
  Post(main, Hello(1, kPageA));
  Post(extra, Hello(1, kPageB));
  bridge->Emit(ball, "quiet", Body::Null());  // creates an unverified channel
  main->TakeScripts();
  extra->TakeScripts();
  // State is built per channel, so extra-9 receives the snapshot for extra and main its own. The
  // ball has a channel but no hello, and the state is not kept for it.
  bridge->broadcastState();
  EXPECT_NE(main->TakeScripts().at(0).find(R"("name":"state","body":{"window":"main"})"),
            std::string::npos);
  EXPECT_NE(extra->TakeScripts().at(0).find(R"("name":"state","body":{"window":"extra"})"),
            std::string::npos);
  EXPECT_TRUE(ball->Scripts().empty());
}

TEST_F(BridgeTest, HostileInputIsRejectedWithoutCrash) {
  auto w = Win("main");
  // The bracket runs are one byte below the 16385 refused as too long in the test of refusal
  // records. The NUL string needs its length given, or it would end at the first byte.
  const std::string inputs[] = {
      std::string(16384, '['),
      std::string(16384, '{'),
      std::string("\0\0\0", 3),
      "{\"v\":1,\"id\":1,\"cmd\":\"hello\",\"args\":{\"page_id\":\"\xff\xfe\"}}",
      "{\"v\":1e400,\"id\":1,\"cmd\":\"x\"}",
      "{\"v\":1,\"id\":1,\"cmd\":\"hello\",\"args\":" + std::string(8000, '[') +
          std::string(8000, ']') + "}",
  };
  for (const auto& in : inputs) Post(w, in);
  // Both silence and a failure reply will do here; what must not happen is a success.
  for (const auto& s : w->Scripts()) EXPECT_EQ(s.find("\"success\":true"), std::string::npos);
}

// Four threads each send 200 commands to their own window while emitting to their neighbour's,
// thread 3 to window 0, so each channel is used from two threads at once. The broadcasts touch all
// four windows together. The counter is atomic because the handler runs on several threads.
TEST_F(BridgeTest, ConcurrentReceiveAndEmit) {
  Handlers h = test_support::AllBound();
  std::atomic<int> calls{0};
  h.update_install = [&](const std::string&, const NoArgs&) -> Result<Body> {
    ++calls;
    return Body::Null();
  };
  Rebuild(h);
  std::vector<std::shared_ptr<MemoryWindow>> wins;
  for (int i = 1; i <= 4; ++i) wins.push_back(Win("extra-" + std::to_string(i)));
  for (auto& w : wins) Post(w, Hello(1, kPageA));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ids start at 2 because the hello took 1.
        Post(wins[static_cast<size_t>(t)], Env(i + 2, "update.install"));
        bridge->Emit(wins[static_cast<size_t>((t + 1) % 4)], "page.probe", Body::Null());
        if (i % 50 == 0) bridge->broadcastState();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 800);
  for (auto& w : wins) {
    auto s = w->Scripts();
    // Events are mixed in among the scripts, so only replies are counted: one for the hello and
    // 200 for the commands. A lost or doubled reply would change the 201.
    EXPECT_EQ(std::count_if(s.begin(), s.end(),
                            [](const std::string& x) {
                              return x.find("\"type\":\"reply\"") != std::string::npos;
                            }),
              201);
  }
}

}  // namespace
}  // namespace cvl::bridge
