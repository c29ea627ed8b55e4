// The demo build of the shell as a person runs it: a real process on an X display,
// against the demo site, seen through X11 and its shell.log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

// The first page load of a fresh web engine under a virtual display takes seconds.
constexpr auto kPageTimeout = 45s;

std::string g_site_error = "not started";
DemoSite* g_site = nullptr;

class SiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("cvl-e2e-site-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    g_site = &site_;
    g_site_error = site_.Start(work_.string());
  }
  void TearDown() override {
    site_.Stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

 private:
  fs::path work_;
  DemoSite site_;
};

std::string Origin() {
  return "http://127.0.0.1:" + std::to_string(CVL_E2E_DEMO_PORT);
}
std::string OtherOrigin() {
  return "http://127.0.0.2:" + std::to_string(CVL_E2E_DEMO_PORT);
}

#define REQUIRE_SITE() ASSERT_EQ(g_site_error, "") << "demo site"
#define REQUIRE_MAIN_WINDOW()                                                             \
  if (!CVL_E2E_HAVE_MAIN_WINDOW) {                                                        \
    GTEST_SKIP() << "this build has no main window controller yet (src/windows/main*.h)"; \
  }

// --- Start, hand-over and end: the application object without any window ---

TEST(ShellProcess, StartsOnTheDemoSiteAndEndsWithZeroOnTerm) {
  REQUIRE_SITE();
  Shell shell;
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no X display";
  ASSERT_TRUE(shell.Start());
  // A first run writes the settings file before the event loop turns.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(shell.DataFolder() + "/settings.json"); }, 20s))
      << ReadFile(shell.root() + "/shell.out");
  ASSERT_TRUE(WaitUntil([&] { return !fs::is_empty(shell.root() + "/run"); }, 20s))
      << "the single-instance socket did not appear";
  EXPECT_TRUE(shell.process().Running());

  auto code = shell.process().Stop(15s);
  ASSERT_TRUE(code.has_value()) << "SIGTERM must end the event loop and the process with an exit "
                                   "code within 15 s; the shell: "
                                << shell.process().Describe();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(shell.LogRecords("桌面版没能启动").empty()) << shell.Log();
}

TEST(ShellProcess, SecondStartHandsOverAndEnds) {
  REQUIRE_SITE();
  Shell shell;
  ASSERT_TRUE(shell.Start());
  ASSERT_TRUE(WaitUntil([&] { return !fs::is_empty(shell.root() + "/run"); }, 20s))
      << ReadFile(shell.root() + "/shell.out");

  Process second;
  ASSERT_TRUE(shell.StartSecond(second));
  auto code = second.Wait(20s);
  ASSERT_TRUE(code.has_value()) << "the second start: " << second.Describe() << "\n"
                                << ReadFile(shell.root() + "/second.out");
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(shell.process().Running()) << "the first instance must keep running";
}

// --- The main window on a page that says hello ---

class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CVL_E2E_HAVE_MAIN_WINDOW || !g_site_error.empty()) return;
    shell_ = new Shell;
    shell_->PlanMainPath("/e2e/hello");
    shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_SITE();
    REQUIRE_MAIN_WINDOW();
    ASSERT_TRUE(x_.ok()) << "no X display";
    ASSERT_TRUE(shell_->process().Running()) << ReadFile(shell_->root() + "/shell.out");
    ASSERT_TRUE(WaitUntil([&] { return Main().has_value(); }, kPageTimeout))
        << "no window named main:\n"
        << shell_->Log();
  }
  std::optional<XWindow> Main() { return x_.Find(shell_->process().pid(), "main"); }
  bool MainViewable() {
    auto w = Main();
    return w && w->viewable;
  }
  // The page's title.set after its hello reply, carrying what the snapshot said.
  bool Greeted() {
    auto w = Main();
    return w && w->title.rfind("e2e 已握手 ", 0) == 0;
  }
  void Hide() {
    if (!MainViewable()) return;
    ASSERT_TRUE(x_.RequestClose(Main()->id));
    ASSERT_TRUE(WaitUntil([&] { return !MainViewable(); }, 10s))
        << "the close did not hide the window";
  }

  static Shell* shell_;
  XDisplay x_;
};
Shell* MainWindow::shell_ = nullptr;

TEST_F(MainWindow, HelloIsAnsweredWithTheSnapshotAndTitleSetRetitlesTheWindow) {
  ASSERT_TRUE(WaitUntil([&] { return Greeted(); }, kPageTimeout))
      << "title: " << Main()->title << "\n"
      << shell_->Log();
  // "e2e 已握手 <window kind from the snapshot> <shell version from the snapshot> t=<ms>"
  std::string title = Main()->title;
  EXPECT_EQ(title.rfind("e2e 已握手 main 1.2.6 t=", 0), 0u) << title;
}

TEST_F(MainWindow, ThePageIsPaintedInTheWindow) {
  ASSERT_TRUE(WaitUntil([&] { return Greeted(); }, kPageTimeout));
  if (!MainViewable()) {
    Process again;
    ASSERT_TRUE(shell_->StartSecond(again));
    again.Wait(20s);
    ASSERT_TRUE(WaitUntil([&] { return MainViewable(); }, 10s));
  }
  // The reply may be in the page a frame before it is painted: look until the page's
  // background fills the window's lower part and its text is drawn at the top.
  constexpr unsigned long kBackground = 0xF7F0E8;
  XDisplay::Image image;
  int ink = 0;
  bool painted = WaitUntil(
      [&] {
        image = x_.Pixels(Main()->id);
        if (image.width < 200 || image.height < 200) return false;
        ink = 0;
        for (int y = 0; y < 60; ++y) {
          for (int x = 0; x < 200; ++x) {
            unsigned long p = image.At(x, y);
            // Dark enough to be text on the light page.
            ink += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 3 * 128;
          }
        }
        return image.At(image.width - 10, image.height - 10) == kBackground && ink >= 30;
      },
      10s);
  // Kept in the build folder for a person to look at.
  std::string png = std::string(CVL_E2E_ARTIFACTS) + "/e2e-main-window.png";
  EXPECT_EQ(x_.Screenshot(Main()->id, png), "");
  ASSERT_GT(image.width, 0) << "the window's pixels could not be read";
  EXPECT_TRUE(painted) << std::hex << "corner 0x" << image.At(image.width - 10, image.height - 10)
                       << std::dec << ", text pixels " << ink << "; see " << png;
}

TEST_F(MainWindow, CloseHidesTheWindowAndTheProgramKeepsRunning) {
  if (!MainViewable()) {
    Process again;
    ASSERT_TRUE(shell_->StartSecond(again));
    again.Wait(20s);
    ASSERT_TRUE(WaitUntil([&] { return MainViewable(); }, 10s));
  }
  unsigned long id = Main()->id;
  ASSERT_TRUE(x_.RequestClose(id));
  ASSERT_TRUE(WaitUntil([&] { return !MainViewable(); }, 10s))
      << "the close did not hide the window";
  // Hidden, not destroyed: the same X window is still there, and so is the process.
  ASSERT_TRUE(Main().has_value());
  EXPECT_EQ(Main()->id, id);
  EXPECT_TRUE(shell_->process().Running());
}

TEST_F(MainWindow, SecondStartShowsTheHiddenMainWindow) {
  Hide();
  ASSERT_FALSE(MainViewable());
  Process second;
  ASSERT_TRUE(shell_->StartSecond(second));
  auto code = second.Wait(20s);
  ASSERT_TRUE(code.has_value()) << "the second start: " << second.Describe();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(WaitUntil([&] { return MainViewable(); }, 10s))
      << "the hand-over did not show the main window";
  EXPECT_TRUE(shell_->process().Running());
}

TEST_F(MainWindow, AKilledWebProcessIsReplacedAndThePageSaysHelloAgain) {
  ASSERT_TRUE(WaitUntil([&] { return Greeted(); }, kPageTimeout)) << shell_->Log();
  const std::string before = Main()->title;
  const unsigned long id = Main()->id;
  // Which web process holds the main window's page cannot be told from outside, so
  // every web process of the shell goes: the shell's own popups must survive it too.
  // A web process killed while the engine still waits for its first word takes the
  // shell down with it (the engine aborts on purpose), and a popup's page may be
  // starting now; so the kill waits for a set of web processes that has stood still
  // for two seconds.
  std::vector<pid_t> web;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto now = ChildrenNamed(shell_->process().pid(), "WebKitWebProces");
        if (now != web) {
          web = now;
          since = std::chrono::steady_clock::now();
        }
        return !web.empty() && std::chrono::steady_clock::now() - since >= 2s;
      },
      20s))
      << "web processes: " << web.size();
  for (pid_t p : web) ASSERT_EQ(::kill(p, SIGKILL), 0);

  // The page loaded again says hello: the reply retitles the window with a new time.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto w = Main();
        return w && w->title != before && w->title.rfind("e2e 已握手 main 1.2.6 t=", 0) == 0;
      },
      20s))
      << "title: " << (Main() ? Main()->title : "(no main window)") << "\n"
      << shell_->Log();
  auto records = shell_->LogRecords("页面进程退出了");
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return LogValue(r, "window") == "main"; }),
            1)
      << shell_->Log();
  // Nothing else stopped: the same process and the same window.
  EXPECT_TRUE(shell_->process().Running());
  ASSERT_TRUE(Main().has_value());
  EXPECT_EQ(Main()->id, id);
  auto now = ChildrenNamed(shell_->process().pid(), "WebKitWebProces");
  for (pid_t p : web) EXPECT_EQ(std::count(now.begin(), now.end(), p), 0);
}

// --- Messages from where the shell must not listen ---

class Origins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CVL_E2E_HAVE_MAIN_WINDOW || !g_site_error.empty()) return;
    shell_ = new Shell;
    shell_->PlanMainPath("/e2e/origins");
    shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_SITE();
    REQUIRE_MAIN_WINDOW();
  }
  // The refusal of the child page posted as `which`, once it is in shell.log.
  std::optional<std::string> Refusal(const std::string& which) {
    std::optional<std::string> found;
    WaitUntil(
        [&] {
          for (const auto& r : shell_->LogRecords("桥接丢弃消息")) {
            auto sender = LogValue(r, "sender");
            if (sender && sender->find("case=" + which) != std::string::npos) {
              found = r;
              return true;
            }
          }
          return false;
        },
        kPageTimeout);
    return found;
  }
  static Shell* shell_;
};
Shell* Origins::shell_ = nullptr;

TEST_F(Origins, FrameOfAnotherOriginIsRefused) {
  auto r = Refusal("frame");
  ASSERT_TRUE(r.has_value()) << shell_->Log();
  EXPECT_EQ(LogValue(*r, "reason"), "来源不符");
  EXPECT_EQ(LogValue(*r, "window"), "main");
  EXPECT_EQ(LogValue(*r, "sender"), OtherOrigin() + "/e2e/child?case=frame");
  EXPECT_EQ(LogValue(*r, "top"), Origin() + "/e2e/origins");
}

TEST_F(Origins, FrameThatNavigatedAwayIsRefused) {
  auto r = Refusal("navigated");
  ASSERT_TRUE(r.has_value()) << shell_->Log();
  EXPECT_EQ(LogValue(*r, "reason"), "来源不符");
  EXPECT_EQ(LogValue(*r, "sender"), OtherOrigin() + "/e2e/child?case=navigated");
  EXPECT_EQ(LogValue(*r, "top"), Origin() + "/e2e/origins");
}

TEST_F(Origins, TopLevelPageOfAnotherOriginIsRefused) {
  auto r = Refusal("top");
  ASSERT_TRUE(r.has_value()) << shell_->Log();
  EXPECT_EQ(LogValue(*r, "reason"), "来源不符");
  EXPECT_EQ(LogValue(*r, "window"), "main");
  EXPECT_EQ(LogValue(*r, "sender"), OtherOrigin() + "/e2e/child?case=top");
  EXPECT_EQ(LogValue(*r, "top"), OtherOrigin() + "/e2e/child?case=top");
}

}  // namespace
}  // namespace cvl::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new cvl::e2e::SiteEnvironment);
  return RUN_ALL_TESTS();
}
