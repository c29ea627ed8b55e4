#pragma once
// Shared pieces of the real-desktop tests: a loop-driven executor, bounded waits on
// the GLib main loop, a loopback HTTP server and a recorder of page messages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "host/gtk/gtk_host.h"

namespace cvl::host::gtk::testing {

// Runs posted tasks on the main loop, so everything a test sees happens on its thread.
class LoopExecutor final : public Executor {
 public:
  void Post(Task task) override;
};

// Turns the main loop until `done` holds or `timeout_ms` of real time passed (the
// pages under test run in real web processes). Returns whether `done` held.
bool Pump(const std::function<bool()>& done, int timeout_ms = 20000);
// Turns the main loop for a while, for checks that something does not happen.
void PumpFor(int ms);

// A loopback port nobody listens on: a load from it is refused at once.
int RefusingPort();

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c);

// The screen's pixels in an area, as the X server holds them (no file, no tool).
class Screenshot {
 public:
  // The screen's pixels in `area`, in device pixels whatever GTK's window scale. Empty
  // when the pixels cannot be read.
  static Screenshot Take(Rect area);
  bool empty() const { return pixbuf_ == nullptr; }
  // Area-relative coordinates.
  Rgb At(std::int64_t x, std::int64_t y) const;
  // How many pixels of `within` (area-relative) are `c`, give or take `tolerance` on
  // every channel.
  int Count(Rect within, Rgb c, int tolerance = 0) const;
  // Kept in the build folder for a person to look at.
  bool SavePng(const std::string& path) const;

 private:
  std::shared_ptr<void> pixbuf_;
  // Where the area starts in the pixbuf: a scaled read starts at a whole logical pixel.
  std::int64_t dx_ = 0, dy_ = 0;
};

struct PageMessage {
  std::string window;
  std::string text;
  std::optional<OriginInfo> origin;
};

// A loopback server with a handful of pages; `Url(path)` on 127.0.0.1, `OtherUrl(path)`
// on "localhost", a different origin for the same server.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  void Page(const std::string& path, std::string html);
  std::string Url(const std::string& path) const;
  std::string OtherUrl(const std::string& path) const;
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string OtherOrigin() const { return "http://localhost:" + std::to_string(port_); }
  // A page served with extra response headers.
  void Page(const std::string& path, std::string html,
            std::vector<std::pair<std::string, std::string>> headers);
  // A page whose answer comes only after `delay_ms`: a navigation to it stays pending.
  void SlowPage(const std::string& path, std::string html, int delay_ms);
  // The paths asked for so far, in the order the requests came.
  std::vector<std::string> Requested() const;
  std::string RequestedText() const;

 private:
  httplib::Server server_;
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
  int port_ = 0;
  std::thread thread_;
};

// Private runtime and settings folders for the application under test, the same for
// every test of the program.
void UsePrivateFolders();

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes the application with the recorder and asset handler installed.
  void MakeApp(AppOptions extra = {});
  // The same, with `site_origin` as the site's origin: its pages get the page API.
  void MakeAppFor(const std::string& site_origin);
  WindowOptions Options(std::string name, std::string url, bool hidden = false);
  std::vector<PageMessage> MessagesFrom(const std::string& window);
  // Waits for a message with this text from the window.
  std::optional<PageMessage> WaitMessage(const std::string& window, const std::string& text,
                                         int timeout_ms = 20000);
  // How many log lines hold `text`.
  int Logged(const std::string& text);

  LoopExecutor executor_;
  ManualClock clock_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger logger_{sink_, &clock_};
  std::unique_ptr<Application> app_;
  std::vector<PageMessage> messages_;
  std::vector<NativeEvent> native_;
  std::vector<AssetRequest> asset_requests_;
  std::function<AssetResponse(const AssetRequest&)> assets_;
};

}  // namespace cvl::host::gtk::testing
