// The offline page in the real browser engine, served by the same asset handler the
// application installs: it renders, its bar buttons reach the shell as plain text from
// the local asset origin, and it goes back to the site once the site answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "assets/assets.h"
#include "gtk/host_fixture.h"

#include <glib.h>

namespace cvl::host::gtk::testing {
namespace {

// A loopback port nobody listens on, for a site that is down until the test starts it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The site, brought up on a chosen port when the test says so.
class LateSite {
 public:
  explicit LateSite(int port) : port_(port) {}
  ~LateSite() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  bool Start() {
    // Every address answers; the page at the target tells where it is and how much
    // history its window has.
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><meta charset=utf-8><script>
        cvlHost.ready.then(function () {
          cvlHost.postMessage('site ' + history.length + ' ' + location.href);
        });</script>)",
                      "text/html; charset=utf-8");
    });
    // No connection is kept open, so stopping does not wait for an idle one to time out.
    server_.set_keep_alive_max_count(1);
    if (!server_.bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
};

// Run in the offline page: reports each probe and how it ended, and what the page
// looks like once it is up. It only watches.
constexpr const char* kObserver = R"JS((function () {
  var f = window.fetch;
  window.fetch = function () {
    cvlHost.postMessage('probe');
    var p = f.apply(this, arguments);
    p.then(function () { cvlHost.postMessage('probe answered'); },
           function () { cvlHost.postMessage('probe failed'); });
    return p;
  };
  var s = getComputedStyle(document.body);
  cvlHost.postMessage('observing ' + history.length + ' ' + s.backgroundColor + ' ' +
                      document.title);
})();)JS";

class OfflinePage : public HostTest {
 protected:
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : MessagesFrom("main")) n += m.text == text;
    return n;
  }
  int MoveLoops() {
    int n = 0;
    for (const auto& e : native_) n += e.kind == NativeEvent::Kind::MoveLoopEntered;
    return n;
  }
  // Drives the real pointer through the X server's test extension. It returns once
  // the server has the input; what the page makes of it is waited for by the caller.
  bool Xdotool(std::vector<std::string> args) {
    std::vector<gchar*> argv = {const_cast<gchar*>("xdotool")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = 0;
    GError* err = nullptr;
    bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            nullptr, nullptr, &status, &err);
    if (!ran) {
      ADD_FAILURE() << "xdotool: " << err->message;
      g_clear_error(&err);
      return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
  }
  // Index of the first message from the main window with this text at or after `from`.
  std::optional<size_t> IndexOf(const std::string& text, size_t from = 0) {
    auto all = MessagesFrom("main");
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].text == text) return i;
    }
    return std::nullopt;
  }
};

TEST_F(OfflinePage, RendersPostsItsButtonsAndGoesBackWhenTheSiteAnswers) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The page probes at the interval the shell gives it: short here, so the test can
  // watch several probes in order.
  auto fallback = assets::FallbackAssets::New(origin, std::chrono::milliseconds(300));
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  assets_ = fallback->Middleware(nullptr);
  MakeAppFor(origin);

  WindowOptions o = Options("main", "/offline.html?to=/some/path");
  o.position = Point{0, 0};
  o.width = 800;
  o.height = 520;
  o.frameless = true;
  o.drag_regions = true;
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto w = *made;
  w->RunScript(kObserver);  // held until the page's runtime is up
  auto up = WaitMessage("main", "observing 1 rgb(247, 240, 232) 连不上青柚盒");
  ASSERT_TRUE(up.has_value()) << "the page did not come up with its style and title";

  // Each bar button, clicked in the page, reaches the shell as its bare command, from
  // the offline page on the local asset origin and nowhere else.
  w->RunScript(R"JS(document.querySelectorAll('.bar .button').forEach(function (b) {
    b.click(); });)JS");
  ASSERT_TRUE(WaitMessage("main", "window.close", 5000).has_value());
  std::vector<std::string> commands;
  for (const auto& m : MessagesFrom("main")) {
    if (m.text.rfind("window.", 0) != 0) continue;
    commands.push_back(m.text);
    ASSERT_TRUE(m.origin.has_value());
    EXPECT_EQ(m.origin->source, "cvl-asset://app/offline.html?to=/some/path");
    EXPECT_TRUE(m.origin->is_main_frame);
    EXPECT_TRUE(assets::IsShellPage(m.origin->source, m.origin->top_source, "/offline.html"))
        << m.origin->source << " / " << m.origin->top_source;
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"window.minimise", "window.toggle_maximise",
                                                "window.close"}));

  // What the screen shows: the page's background, the card on it and the heading in
  // its colour, where the page says they are.
  w->RunScript(R"JS((function () {
    function r(sel) {
      var b = document.querySelector(sel).getBoundingClientRect();
      return [b.left, b.top, b.width, b.height].map(Math.round).join(' ');
    }
    cvlHost.postMessage('rects ' + r('.card') + ' ' + r('.card h1'));
  })();)JS");
  // The page's probes post all along: the answer is the message that starts so, not
  // the last one.
  std::string rects;
  ASSERT_TRUE(Pump(
      [&] {
        for (const auto& m : MessagesFrom("main")) {
          if (m.text.rfind("rects ", 0) == 0) rects = m.text;
        }
        return !rects.empty();
      },
      5000));
  long v[8] = {};
  ASSERT_EQ(std::sscanf(rects.c_str(), "rects %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]),
            8);
  const Rect card{v[0], v[1], v[2], v[3]}, heading{v[4], v[5], v[6], v[7]};
  ASSERT_GT(card.width, 100);
  const Rgb page{247, 240, 232}, paper{255, 252, 248}, accent{160, 83, 55};
  Screenshot shot;
  bool painted = Pump(
      [&] {
        shot = Screenshot::Take({0, 0, 800, 520});
        // Beside the card, in the card's left padding, and the heading's glyphs.
        return shot.At(8, 500) == page && shot.At(card.x + 10, card.y + card.height / 2) == paper &&
               shot.Count(heading, accent, 8) >= 20;
      },
      10000);
  shot.SavePng("offline-page.png");
  EXPECT_TRUE(painted) << "beside the card " << shot.At(8, 500) << ", card "
                       << shot.At(card.x + 10, card.y + card.height / 2) << ", heading pixels "
                       << shot.Count(heading, accent, 8) << " (offline-page.png)";

  // The real pointer: hovering the close button turns it red, and a press on it is a
  // click, not the start of a window move, though the button sits in the drag bar.
  w->RunScript(R"JS(document.querySelector('.button.close').addEventListener('mouseenter',
    function () { cvlHost.postMessage('entered close'); });)JS");
  const int close_x = 800 - 46 / 2, bar_y = 16;
  const Rect close_button{800 - 46, 0, 46, 32};
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(close_x), std::to_string(bar_y)}));
  ASSERT_TRUE(WaitMessage("main", "entered close", 5000).has_value())
      << "the page missed the pointer";
  const Rgb red{196, 43, 28};
  EXPECT_TRUE(Pump(
      [&] {
        return Screenshot::Take(close_button).Count({4, 4, 8, 8}, red) == 64;
      },
      5000))
      << "the close button did not turn red under the pointer: "
      << Screenshot::Take(close_button).At(6, 6);
  ASSERT_TRUE(Xdotool({"click", "1"}));
  ASSERT_TRUE(Pump([&] { return Count("window.close") == 2; }, 5000)) << "the click got lost";
  // A press that starts a move reports it before the click's own message.
  EXPECT_EQ(MoveLoops(), 0);
  // A press on the bar beside the buttons moves the window.
  ASSERT_TRUE(Xdotool({"mousemove", "300", std::to_string(bar_y), "mousedown", "1"}));
  EXPECT_TRUE(Pump([&] { return MoveLoops() == 1; }, 5000)) << "the bar is no drag region";
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));

  // The site is down: the page keeps probing, and every probe fails.
  ASSERT_TRUE(Pump([&] { return Count("probe failed") >= 2; }, 10000)) << "no repeated probes";
  EXPECT_EQ(Count("probe answered"), 0);
  const size_t down = MessagesFrom("main").size();

  // The site comes up; a later probe finds it and the window goes to the page the
  // user was on, replacing the offline page.
  LateSite site(port);
  ASSERT_TRUE(site.Start());
  const std::string back = "site 1 " + origin + "/some/path";
  ASSERT_TRUE(WaitMessage("main", back, 10000).has_value()) << "the page did not go back";
  auto answered = IndexOf("probe answered", down);
  ASSERT_TRUE(answered.has_value()) << "the page went back without a probe that found the site";
  EXPECT_LT(*answered, *IndexOf(back));
  for (const auto& m : MessagesFrom("main")) {
    if (m.text != back) continue;
    ASSERT_TRUE(m.origin.has_value());
    EXPECT_EQ(m.origin->source, origin + "/some/path");
    EXPECT_FALSE(assets::IsShellPage(m.origin->source, m.origin->top_source, "/offline.html"));
  }
}

}  // namespace
}  // namespace cvl::host::gtk::testing
