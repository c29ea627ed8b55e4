// The demo build of the shell against pages that try to get the bridge's authority
// without being the site, and against a site that is not there at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "harness.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

// The first page load of a fresh web engine under a virtual display takes seconds.
constexpr auto kPageTimeout = 45s;
constexpr int kPort = CVL_E2E_DEMO_PORT;

std::string Origin() {
  return "http://127.0.0.1:" + std::to_string(kPort);
}

bool Listening(const char* host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(kPort));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The body of a GET to the demo site's other origin, or nullopt.
std::optional<std::string> GetOther(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(kPort));
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(kPort) +
                        "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (response.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// What the hostile pages wrote down, the lines starting with `prefix`.
std::vector<std::string> Records(const std::string& prefix) {
  std::vector<std::string> out;
  auto all = GetOther("/e2e/attack/records");
  if (!all) return out;
  std::istringstream in(*all);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// One demo site for the suites that need it, and a note of why it is missing.
class Site {
 public:
  static std::string Start() {
    if (!error_.empty() && error_ != "not started") return error_;
    if (error_.empty()) return "";
    work_ = fs::temp_directory_path() / ("cvl-e2e-guard-site-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    error_ = site_.Start(work_.string());
    return error_;
  }
  static void Stop() {
    site_.Stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
    error_ = "not started";
  }

 private:
  static inline std::string error_ = "not started";
  static inline fs::path work_;
  static inline DemoSite site_;
};

std::string SettingsText(const Shell& shell) {
  return ReadFile(shell.DataFolder() + "/settings.json");
}

void WriteSettings(const Shell& shell, const std::string& json) {
  fs::create_directories(shell.DataFolder());
  std::ofstream(shell.DataFolder() + "/settings.json") << json;
}

// --- Documents at start-origin addresses that are not the start origin's own ---

class HostileDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Site::Start().empty()) return;
    shell_ = new Shell;
    shell_->PlanMainPath("/e2e/attack/frames");
    shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(Site::Start(), "") << "demo site"; }

  // Refusals of the hostile page posted as `which`.
  std::vector<std::string> Refusals(const std::string& which) {
    std::vector<std::string> out;
    for (const auto& r : shell_->LogRecords("桥接丢弃消息")) {
      auto sender = LogValue(r, "sender");
      if (sender && sender->find("case=" + which) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static Shell* shell_;
};
Shell* HostileDocuments::shell_ = nullptr;

TEST_F(HostileDocuments,
       OpaqueOriginsAndStartPagesInsideThirdPartyFramesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(shell_->process().Running()) << ReadFile(shell_->root() + "/shell.out");
  // Each hostile document posts hello, title.set and settings.change: a sandboxed frame
  // at a start-origin address, a start-origin page inside another site's frame, and a
  // start-origin address served as a sandboxed document in the whole window.
  const std::vector<std::string> cases = {"sandbox-frame", "nested", "csp"};
  bool all = WaitUntil(
      [&] {
        for (const auto& c : cases) {
          if (Refusals(c).size() < 3) return false;
        }
        return true;
      },
      kPageTimeout);
  for (const auto& c : cases) {
    auto refused = Refusals(c);
    EXPECT_EQ(refused.size(), 3u) << "case " << c << "\n" << shell_->Log();
    for (const auto& r : refused) {
      EXPECT_EQ(LogValue(r, "reason"), "来源不符") << r;
      EXPECT_EQ(LogValue(r, "window"), "main") << r;
      EXPECT_EQ(LogValue(r, "sender").value_or("").rfind(Origin() + "/e2e/attack/", 0), 0u) << r;
    }
  }
  ASSERT_TRUE(all) << shell_->Log();
  EXPECT_EQ(SettingsText(*shell_).find("quit"), std::string::npos) << SettingsText(*shell_);
  XDisplay x;
  auto main = x.Find(shell_->process().pid(), "main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->title.find("被冒名改的标题"), std::string::npos) << main->title;
}

// --- A site page that leaves for another site while the shell writes to it ---

TEST(LeavingPage, AnotherSitesPageReceivesNothingAndTheNextSitePageIsGreeted) {
  ASSERT_EQ(Site::Start(), "") << "demo site";
  Shell shell;
  XDisplay x;
  ASSERT_TRUE(x.ok());
  shell.PlanMainPath("/e2e/attack/leaky");
  ASSERT_TRUE(shell.Start());
  // The site page said hello, asked for a settings change and left at once, saying bye
  // on the way: the replies and the state publication were in flight as it went.
  ASSERT_TRUE(WaitUntil([&] { return !Records("leak:loaded").empty(); }, kPageTimeout))
      << "the other site's page did not come up\n"
      << shell.Log();
  EXPECT_EQ(Records("leak:loaded"), std::vector<std::string>{"leak:loaded api=undefined"})
      << "another site's page must not be given the page API";
  // Closing the window hides it; the page would be told "quiet".
  auto viewable = [&] {
    auto w = x.Find(shell.process().pid(), "main");
    return w && w->viewable;
  };
  ASSERT_TRUE(WaitUntil(viewable, 10s));
  ASSERT_TRUE(x.RequestClose(x.Find(shell.process().pid(), "main")->id));
  ASSERT_TRUE(WaitUntil([&] { return !viewable(); }, 10s));
  // Back to the site: a page there says hello and is greeted. Whatever the shell wrote
  // into the other site's page was written before it left.
  ASSERT_TRUE(GetOther("/e2e/attack/go?to=" + Escape(Origin() + "/e2e/hello")).has_value());
  bool greeted = WaitUntil(
      [&] {
        auto w = x.Find(shell.process().pid(), "main");
        return w && w->title.rfind("e2e 已握手 main ", 0) == 0;
      },
      kPageTimeout);
  EXPECT_TRUE(greeted) << shell.Log();
  EXPECT_EQ(Records("leak:received"), std::vector<std::string>{});
  // The change itself was the site page's own and went through.
  EXPECT_NE(SettingsText(shell).find("\"is_ball_visible\": false"), std::string::npos)
      << SettingsText(shell);
}

// --- A frame that floods the shell with refused messages ---

TEST(RefusalFlood, TwentyThousandRefusedPostsLeaveTheStartUpRecordsInTheLog) {
  ASSERT_EQ(Site::Start(), "") << "demo site";
  Shell shell;
  WriteSettings(shell, R"({"release_notes_shown_version":"1.2.6",)"
                       R"("relaunch":{"intent":"foreground","main_path":"/e2e/attack/flood"}})");
  // An installed-program record with an old name that the shell does not understand:
  // start-up writes a record about not updating it while the flood begins.
  fs::create_directories(shell.root() + "/data/applications");
  std::ofstream(shell.root() + "/data/applications/com.corvella.life.desktop")
      << "[Desktop Entry]\nName=旧名字\nnot an entry line\n";
  ASSERT_TRUE(shell.Start());
  const std::string startup = "改卸载项失败";
  ASSERT_TRUE(WaitUntil([&] { return !shell.LogRecords(startup).empty(); }, kPageTimeout))
      << shell.Log();
  ASSERT_TRUE(WaitUntil([&] { return !Records("flood:done").empty(); }, kPageTimeout))
      << "the flooding frame did not finish\n"
      << shell.Log();

  // Every refused post is accounted for: written one by one, or counted in the record
  // that closes its minute.
  std::int64_t written = 0, counted = 0;
  auto tally = [&] {
    written = counted = 0;
    for (const auto& r : shell.LogRecords("桥接丢弃消息")) {
      if (LogValue(r, "sender").value_or("").find("/e2e/attack/flooder") != std::string::npos)
        ++written;
    }
    for (const auto& r : shell.LogRecords("桥接丢弃消息过多，只记条数")) {
      counted += std::stoll(LogValue(r, "count").value_or("0"));
    }
    return written + counted == 20000;
  };
  EXPECT_TRUE(WaitUntil(tally, 150s)) << "written " << written << ", counted " << counted;
  for (const auto& r : shell.LogRecords("桥接丢弃消息过多，只记条数")) {
    EXPECT_EQ(LogValue(r, "reason"), "来源不符") << r;
    EXPECT_EQ(LogValue(r, "window"), "main") << r;
  }
  EXPECT_LE(written, 10);
  EXPECT_FALSE(fs::exists(shell.DataFolder() + "/shell.1.log")) << "the log was rotated";
  EXPECT_FALSE(shell.LogRecords(startup).empty());
  EXPECT_LT(fs::file_size(shell.DataFolder() + "/shell.log"), 64u * 1024);
}

// --- No site at all ---

constexpr auto kFallbackSeconds = std::chrono::seconds(15);

// How many pixels of the window have exactly this colour, read straight from the X
// server (fast enough to look every few milliseconds); -1 when it cannot be read.
int CountColour(unsigned long window, unsigned char r, unsigned char g, unsigned char b) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return -1;
  XWindowAttributes a{};
  int n = -1;
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    XImage* img = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (img != nullptr) {
      n = 0;
      unsigned long want =
          (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b;
      for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) n += (XGetPixel(img, x, y) & 0xffffff) == want;
      }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(d);
  return n;
}

TEST(NoSite, TheOfflinePageReplacesAFailedLoadAtOnce) {
  Site::Stop();
  ASSERT_FALSE(Listening("127.0.0.1")) << "something listens on the demo site's port";
  Shell shell;
  XDisplay x;
  ASSERT_TRUE(x.ok());
  shell.PlanMainPath("/life/");
  ASSERT_TRUE(shell.Start());
  auto viewable = [&] {
    auto w = x.Find(shell.process().pid(), "main");
    return w && w->viewable;
  };
  ASSERT_TRUE(WaitUntil(viewable, kPageTimeout)) << shell.Log();
  auto opened = std::chrono::steady_clock::now();
  unsigned long id = x.Find(shell.process().pid(), "main")->id;

  // The offline page: its card (#fffcf8) on the page background (#f7f0e8). Neither the
  // engine's error page nor an empty window shows that card.
  bool up = WaitUntil(
      [&] {
        return CountColour(id, 0xff, 0xfc, 0xf8) > 20000 &&
               CountColour(id, 0xf7, 0xf0, 0xe8) > 20000;
      },
      20s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - opened);
  std::string png = std::string(CVL_E2E_ARTIFACTS) + "/e2e-no-site.png";
  std::string shot = x.Screenshot(id, png);
  ASSERT_TRUE(up) << "no offline page in the window; see " << png << " " << shot << "\n"
                  << shell.Log();
  // Not the fifteen seconds a page that loads but never says hello gets: the failed
  // load itself switched pages. How fast that is, is measured by bench/offline-up.
  EXPECT_LT(took, kFallbackSeconds)
      << "the offline page came up " << took.count() << " ms after the window opened";
  std::printf("offline page up %lld ms after the window opened\n",
              static_cast<long long>(took.count()));

  auto switched = shell.LogRecords("主窗口的页面没打开，换上本机兜底页");
  ASSERT_EQ(switched.size(), 1u) << shell.Log();
  EXPECT_EQ(LogValue(switched[0], "url"), Origin() + "/life/");
}

}  // namespace
}  // namespace cvl::e2e
