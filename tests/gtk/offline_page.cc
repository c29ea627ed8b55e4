// The offline page in the real browser engine, served by the same asset handler the
// application installs: it renders, its bar buttons reach the shell as plain text from
// the local asset origin, and it goes back to the site once the site answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!server_.bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
};

// Run in the offline page: reports each probe (with the page's own clock) and how it
// ended, and what the page looks like once it is up. It only watches.
constexpr const char* kObserver = R"JS((function () {
  var f = window.fetch;
  window.fetch = function () {
    cvlHost.postMessage('probe ' + Math.round(performance.now()));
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
  // Milliseconds of the probes seen so far, in order.
  std::vector<long> Probes() {
    std::vector<long> out;
    for (const auto& m : MessagesFrom("main")) {
      if (m.text.rfind("probe ", 0) == 0 && m.text != "probe answered" &&
          m.text != "probe failed") {
        out.push_back(std::strtol(m.text.c_str() + 6, nullptr, 10));
      }
    }
    return out;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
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
  // Drives the real pointer through the X server's test extension.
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
    PumpFor(100);
    return g_spawn_check_wait_status(status, nullptr);
  }
  // Kept in the build folder for a person to look at. False when the picture shows
  // nothing but one colour, or when there is no screenshot tool.
  bool Screenshot(const char* file, const char* crop) {
    gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                     const_cast<gchar*>("root"),   const_cast<gchar*>("-crop"),
                     const_cast<gchar*>(crop),     const_cast<gchar*>(file),
                     nullptr};
    struct stat st{};
    for (int attempt = 0; attempt < 10; ++attempt) {
      gint status = 0;
      if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                        nullptr, &status, nullptr)) {
        return false;
      }
      if (stat(file, &st) == 0 && st.st_size > 3000) return true;
      PumpFor(500);
    }
    return false;
  }
};

TEST_F(OfflinePage, RendersPostsItsButtonsAndGoesBackWhenTheSiteAnswers) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto fallback = assets::FallbackAssets::New(origin);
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
  EXPECT_EQ(commands,
            (std::vector<std::string>{"window.minimise", "window.toggle_maximise", "window.close"}));

  EXPECT_TRUE(Screenshot("offline-page.png", "800x520+0+0")) << "the page did not paint";

  // The real pointer: hovering the close button turns it red, and a press on it is a
  // click, not the start of a window move, though the button sits in the drag bar.
  const int close_x = 800 - 46 / 2, bar_y = 16;
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(close_x), std::to_string(bar_y)}));
  w->RunScript(R"JS(setTimeout(function () {
    var b = document.querySelector('.button.close');
    var s = getComputedStyle(b);
    cvlHost.postMessage('hover ' + b.matches(':hover') + ' ' + s.backgroundColor + ' ' + s.color);
  }, 200);)JS");
  EXPECT_TRUE(WaitMessage("main", "hover true rgb(196, 43, 28) rgb(255, 255, 255)", 5000))
      << "the close button did not turn red under the pointer";
  ASSERT_TRUE(Xdotool({"click", "1"}));
  ASSERT_TRUE(Pump([&] { return Count("window.close") == 2; }, 5000)) << "the click got lost";
  EXPECT_EQ(MoveLoops(), 0);
  // A press on the bar beside the buttons moves the window.
  ASSERT_TRUE(Xdotool({"mousemove", "300", std::to_string(bar_y), "mousedown", "1"}));
  EXPECT_TRUE(Pump([&] { return MoveLoops() == 1; }, 5000)) << "the bar is no drag region";
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  PumpFor(200);

  // The first probe comes 5 s after the page loaded and finds the site down.
  ASSERT_TRUE(Pump([&] { return Has("probe failed"); }, 12000)) << "no failed probe";
  ASSERT_EQ(Probes().size(), 1u);
  EXPECT_GE(Probes()[0], 4900);
  EXPECT_LE(Probes()[0], 8000);

  // The site comes up; the next probe, 5 s after the first, finds it and the window
  // goes to the page the user was on, replacing the offline page.
  LateSite site(port);
  ASSERT_TRUE(site.Start());
  const std::string back = "site 1 " + origin + "/some/path";
  ASSERT_TRUE(WaitMessage("main", back, 12000).has_value()) << "the page did not go back";
  auto probes = Probes();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_GE(probes[1] - probes[0], 4900);
  EXPECT_LE(probes[1] - probes[0], 6500);
  for (const auto& m : MessagesFrom("main")) {
    if (m.text != back) continue;
    ASSERT_TRUE(m.origin.has_value());
    EXPECT_EQ(m.origin->source, origin + "/some/path");
    EXPECT_FALSE(assets::IsShellPage(m.origin->source, m.origin->top_source, "/offline.html"));
  }
}

}  // namespace
}  // namespace cvl::host::gtk::testing
