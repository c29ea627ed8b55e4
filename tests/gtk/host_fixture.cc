/*
 * Gives the desktop tests a way to run an application on the GLib main loop and observe it from
 * one thread. Tasks posted to the executor become loop sources, and they run only while a test
 * turns the loop through Pump or something built on it. The fixture's callbacks append messages,
 * native events and asset requests to plain vectors, which the waiting helpers search between
 * turns. The page server instead answers on threads of its own, so its request list is guarded by
 * a mutex. Folders and the UI thread are set up before an application is made.
 */
#include "gtk/host_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gdk/gdk.h>
#include <glib.h>

#include "host/gtk/ui_thread.h"

namespace cvl::host::gtk::testing {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket is
// closed without ever listening. Returns 0 when any of these steps fails.
int RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

void LoopExecutor::Post(Task task) {
  // The source owns this heap copy. GLib calls the destroy function when the source goes away, so
  // the task is freed whether it ran or was dropped with its context.
  auto* t = new Task(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Task*>(p))();
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer p) { delete static_cast<Task*>(p); });
}

// The condition is tested once before the loop turns, so one that already holds returns at once,
// and again after every turn, including the turn in which the limit fires.
bool Pump(const std::function<bool()>& done, int timeout_ms) {
  bool expired = false;
  guint limit = g_timeout_add(
      static_cast<guint>(timeout_ms),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  // A tick, so the condition is looked at even when nothing else wakes the loop.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && !expired) {
    // This blocks until some source is ready; the tick bounds that sleep to about 20 ms.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  // A limit that fired has already removed itself, and removing it again would make GLib complain.
  // One that has not fired must go now, since it points at a local variable.
  if (!expired) g_source_remove(limit);
  return ok;
}

void PumpFor(int ms) {
  Pump([] { return false; }, ms);
}

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Screenshot Screenshot::Take(Rect area) {
  Screenshot shot;
  GdkWindow* root = gdk_get_default_root_window();
  // The root window counts in GTK's logical pixels; its pixbuf comes at the scale.
  const std::int64_t k = std::max(1, gdk_window_get_scale_factor(root));
  // Rounds the start down to a whole logical pixel and keeps the remainder. At scale 2, an area
  // with x 5 and width 4 gives x = 2 and dx_ = 1.
  const std::int64_t x = area.x / k, y = area.y / k;
  shot.dx_ = area.x - x * k;
  shot.dy_ = area.y - y * k;
  // Rounds the far edge up, so that a partly covered logical pixel is included: in the same
  // example (5 + 4 + 1) / 2 - 2 = 3 logical pixels, or device columns 4 to 9, which contain the
  // wanted 5 to 8.
  const std::int64_t w = (area.x + area.width + k - 1) / k - x;
  const std::int64_t h = (area.y + area.height + k - 1) / k - y;
  GdkPixbuf* p = gdk_pixbuf_get_from_window(root, static_cast<int>(x), static_cast<int>(y),
                                            static_cast<int>(w), static_cast<int>(h));
  if (p != nullptr) shot.pixbuf_ = std::shared_ptr<void>(p, g_object_unref);
  return shot;
}

Rgb Screenshot::At(std::int64_t x, std::int64_t y) const {
  auto* p = static_cast<GdkPixbuf*>(pixbuf_.get());
  x += dx_;
  y += dy_;
  if (p == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(p) ||
      y >= gdk_pixbuf_get_height(p)) {
    // No real pixel has negative channels, so this marks a read outside the pixbuf or from an
    // empty screenshot.
    return {-1, -1, -1};
  }
  // Rows may be padded and pixels may carry an alpha byte, so both strides come from the pixbuf.
  const guchar* px =
      gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  return {px[0], px[1], px[2]};
}

int Screenshot::Count(Rect within, Rgb c, int tolerance) const {
  int n = 0;
  for (std::int64_t y = within.y; y < within.y + within.height; ++y) {
    for (std::int64_t x = within.x; x < within.x + within.width; ++x) {
      Rgb p = At(x, y);
      // All three channels must be within the tolerance: with 3, a wanted 200 accepts 197 to 203.
      n += std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
    }
  }
  return n;
}

bool Screenshot::SavePng(const std::string& path) const {
  auto* p = static_cast<GdkPixbuf*>(pixbuf_.get());
  return p != nullptr && gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
}

PageServer::PageServer() {
  // Runs before a route is looked up, so paths without a page are recorded too; Unhandled lets the
  // normal routing continue.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    requested_.push_back(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Bound before the thread starts, so the port is known once the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

PageServer::~PageServer() {
  // Stopping makes the listening call return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

void PageServer::Page(const std::string& path, std::string html) {
  // The page text is captured by value because the handler outlives this call.
  server_.Get(path, [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
}

void PageServer::Page(const std::string& path, std::string html,
                      std::vector<std::pair<std::string, std::string>> headers) {
  server_.Get(path, [html, headers](const httplib::Request&, httplib::Response& res) {
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(html, "text/html; charset=utf-8");
  });
}

void PageServer::SlowPage(const std::string& path, std::string html, int delay_ms) {
  server_.Get(path, [html, delay_ms](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    res.set_content(html, "text/html; charset=utf-8");
  });
}

std::vector<std::string> PageServer::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

std::string PageServer::RequestedText() const {
  std::string out = "requested:";
  for (const auto& p : Requested()) out += " " + p;
  return out;
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PageServer::OtherUrl(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + path;
}

void HostTest::SetUp() {
  UsePrivateFolders();
  // The tests drive the host's services from this thread, which is the UI thread for
  // them, as it is once an application is made here.
  ui_thread.BindToThisThread();
}

void UsePrivateFolders() {
  // Static, so the folders are created once per process and later calls only set the variables
  // again. mkdtemp fills in the X's in place, hence the writable arrays.
  static std::string runtime, config;
  if (runtime.empty()) {
    char a[] = "/tmp/cvl-gtk-run-XXXXXX";
    char b[] = "/tmp/cvl-gtk-cfg-XXXXXX";
    runtime = mkdtemp(a);
    config = mkdtemp(b);
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

void HostTest::TearDown() {
  // Destroyed while the vectors and the logger its callbacks use still exist; the short pump then
  // keeps leftover loop work out of the next test.
  app_.reset();
  PumpFor(50);
}

void HostTest::MakeApp(AppOptions extra) {
  // The caller's options are kept except for the logger and the three handlers, which are always
  // replaced by the fixture's own.
  AppOptions o = std::move(extra);
  if (o.name.empty()) o.name = "corvella-test";
  o.logger = &logger_;
  o.assets = [this](const AssetRequest& r) {
    asset_requests_.push_back(r);
    // Looked up on each request, so a test may set or change assets_ after the application is
    // made.
    if (assets_) return assets_(r);
    return AssetResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
  };
  o.on_message = [this](const std::shared_ptr<Window>& w, std::string text,
                        std::optional<OriginInfo> origin) {
    messages_.push_back({w->name(), std::move(text), std::move(origin)});
  };
  o.on_native_event = [this](const NativeEvent& e) { native_.push_back(e); };
  auto app = NewApplication(std::move(o), executor_, clock_);
  ASSERT_TRUE(app.ok()) << app.error().text();
  app_ = std::move(*app);
}

void HostTest::MakeAppFor(const std::string& site_origin) {
  AppOptions o;
  o.site_origin = site_origin;
  MakeApp(std::move(o));
}

WindowOptions HostTest::Options(std::string name, std::string url, bool hidden) {
  WindowOptions o;
  o.name = std::move(name);
  // Copied from o.name, as the parameter has been moved from.
  o.title = o.name;
  o.url = std::move(url);
  o.width = 400;
  o.height = 300;
  o.hidden = hidden;
  return o;
}

int HostTest::Logged(const std::string& text) {
  int n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (const auto& line : sink_->Lines()) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<PageMessage> HostTest::MessagesFrom(const std::string& window) {
  std::vector<PageMessage> out;
  for (const auto& m : messages_) {
    if (m.window == window) out.push_back(m);
  }
  return out;
}

std::optional<PageMessage> HostTest::WaitMessage(const std::string& window, const std::string& text,
                                                 int timeout_ms) {
  std::optional<PageMessage> found;
  Pump(
      [&] {
        // Searches from the oldest message, so one that came before the call matches at once, and
        // a second wait for the same text finds the same message again. On timeout the result
        // stays empty.
        for (const auto& m : messages_) {
          if (m.window == window && m.text == text) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

}  // namespace cvl::host::gtk::testing
