// The demo site's home page in the real shell, driven as a person would use it: the
// settings it changes land in settings.json, a shortcut that does not parse is
// refused with its reason, tasks are added and ticked off, and the page, in both
// themes, and the offline page look as they should.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/write.h"
#include "drive.h"
#include "harness.h"
#include "pixels.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPageTimeout = 45s;

std::string BoolStep(const std::string& name, bool value) {
  json::Writer w;
  w.BeginObject()
      .Key("do")
      .String("setting")
      .Key("name")
      .String(name)
      .Key("value")
      .Bool(value)
      .EndObject();
  return w.str();
}

httplib::Client Site() {
  httplib::Client c("127.0.0.1", CVL_E2E_DEMO_PORT);
  c.set_connection_timeout(5s);
  c.set_read_timeout(45s);
  return c;
}

// The task list as the demo site holds it.
std::vector<Answer> SiteTasks() {
  auto res = Site().Get("/api/tasks");
  if (!res || res->status != 200) return {};
  return Answer(res->body).Objects("tasks");
}

std::optional<Answer> SiteTask(const std::string& title) {
  for (auto& t : SiteTasks()) {
    if (t.Str("title") == title) return std::move(t);
  }
  return std::nullopt;
}

void PointerAway() {
  Process xdotool;
  if (xdotool.Start({"/usr/bin/xdotool", "mousemove", "0", "0"}, {}, "/dev/null"))
    xdotool.Wait(10s);
}

std::string Artifact(const std::string& name) {
  return std::string(CVL_E2E_ARTIFACTS) + "/" + name;
}

// Takes a screenshot of `window` into the build folder and reads it back.
std::optional<Image> Shoot(XDisplay& x, unsigned long window, const std::string& name,
                           std::string& error) {
  std::string png = Artifact(name);
  std::error_code ec;
  fs::remove(png, ec);
  error = x.Screenshot(window, png);
  if (!error.empty()) return std::nullopt;
  return ReadPng(png, error);
}

// The colours of one theme of the home page.
struct Palette {
  const char* name;
  Rgb background, surface, ink, accent;
};
constexpr Palette kLight{"light", Hex(0xf7f0e8), Hex(0xfffcf8), Hex(0x3a2e27), Hex(0xa05337)};
constexpr Palette kNight{"night", Hex(0x1a1613), Hex(0x231e1a), Hex(0xede3d1), Hex(0xe3a857)};

// What a finished page in `p` shows: its background at the edges, cards of its surface
// colour covering a good part of the window, text in its ink, its accent on buttons and
// headings, and the many shades of anti-aliased text rather than flat blocks.
void ExpectPalette(const Image& img, const Palette& p) {
  SCOPED_TRACE(p.name);
  ASSERT_GE(img.width, 640);
  ASSERT_GE(img.height, 480);
  const size_t all = static_cast<size_t>(img.width) * img.height;
  // The left and right margins and the bottom corners are page background.
  for (auto [x, y] : {std::pair{4, img.height / 2}, std::pair{img.width - 5, img.height / 2},
                      std::pair{4, img.height - 5}, std::pair{img.width - 5, img.height - 5}}) {
    EXPECT_TRUE(Near(img.At(x, y), p.background, 3))
        << x << "," << y << ": " << Describe(img.At(x, y));
  }
  EXPECT_GT(img.Count(p.background, 3), all / 5);
  EXPECT_GT(img.Count(p.surface, 2), all / 4) << "the cards";
  EXPECT_GT(img.Count(p.ink, 24), size_t{1500}) << "text in the ink colour";
  EXPECT_GT(img.Count(p.accent, 12), size_t{800}) << "the accent colour";
  EXPECT_GT(img.DistinctColours(), size_t{400}) << "anti-aliased text";
}

bool ServesHome() {
  auto res = Site().Get("/");
  return res && res->status == 200 && res->body.find("/static/home.js") != std::string::npos;
}

#define REQUIRE_HOME()                                                                             \
  do {                                                                                             \
    if (!CVL_E2E_HAVE_MAIN_WINDOW) GTEST_SKIP() << "this build has no main window controller yet"; \
    ASSERT_TRUE(ServesHome()) << "the demo site does not serve its home page";                     \
  } while (0)

class HomePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CVL_E2E_HAVE_MAIN_WINDOW || !ServesHome()) return;
    shell_ = new Shell;
    shell_->PlanMainPath("/?e2e=drive");
    shell_->Start();
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
    ready_.reset();
  }
  void SetUp() override {
    REQUIRE_HOME();
    ASSERT_TRUE(x_.ok()) << "no X display";
    ASSERT_TRUE(shell_->process().Running()) << ReadFile(shell_->root() + "/shell.out");
    if (!ready_) {
      // The page takes a step only once it is loaded and greeted.
      WaitUntil(
          [&] {
            Answer a = Drive(Step("ready"));
            if (a.Str("shell")) ready_ = std::make_unique<Answer>(a.text());
            return ready_ != nullptr;
          },
          kPageTimeout);
    }
    ASSERT_TRUE(ready_) << "the home page never took a step\n" << shell_->Log();
    ASSERT_EQ(ready_->Str("shell"), "ready") << ready_->text() << "\n" << shell_->Log();
  }
  std::string SettingsFile() const { return shell_->DataFolder() + "/settings.json"; }
  Answer Settings() const { return Answer(ReadFile(SettingsFile())); }
  std::optional<XWindow> Main() { return x_.Find(shell_->process().pid(), "main"); }

  static Shell* shell_;
  static std::unique_ptr<Answer> ready_;
  XDisplay x_;
};
Shell* HomePage::shell_ = nullptr;
std::unique_ptr<Answer> HomePage::ready_;

// The page as a person sees it, in both themes; the screenshots stay in the build folder.
TEST_F(HomePage, LooksFinishedInBothThemes) {
  // The site's first three tasks and one more: a day with one thing done. This runs
  // first, before the other tests leave their tasks and messages on the page.
  const std::string title = "下午三点和设计组过一遍首页";
  if (!SiteTask(title)) {
    ASSERT_EQ(Drive(Step("add_task", {{"title", title}})).Bool("added"), true);
  }
  auto main = Main();
  ASSERT_TRUE(main && main->viewable);
  PointerAway();

  std::string error;
  ASSERT_EQ(Drive(Step("theme", {{"value", "cozy"}})).Str("theme"), "cozy");
  auto light = Shoot(x_, main->id, "home-light.png", error);
  ASSERT_TRUE(light) << error;
  ExpectPalette(*light, kLight);

  Answer night_theme = Drive(Step("theme", {{"value", "night"}}));
  ASSERT_EQ(night_theme.Str("theme"), "night");
  EXPECT_EQ(night_theme.Str("background"), "rgb(26, 22, 19)");
  auto night = Shoot(x_, main->id, "home-night.png", error);
  ASSERT_TRUE(night) << error;
  ExpectPalette(*night, kNight);

  EXPECT_GT(light->MeanLuma(), 200);
  EXPECT_LT(night->MeanLuma(), 60);
  Drive(Step("theme", {{"value", "cozy"}}));
}

TEST_F(HomePage, ShowsTheShellItRunsIn) {
  EXPECT_EQ(ready_->Str("version"), "1.2.6");
  EXPECT_EQ(ready_->Str("launch"), "更新后重启") << "the planned main path is a relaunch intent";
  EXPECT_EQ(ready_->Str("hotkey"), "Ctrl+Alt+J");
  EXPECT_EQ(ready_->Str("pill"), "已连上 · 主窗口");
  EXPECT_EQ(ready_->Bool("cjk_font"), true) << "fonts-noto-cjk";
  // A command the shell does not carry out yet answers with its failure, shown as it came.
  Answer check = Drive(Step("action", {{"name", "update.check"}}));
  EXPECT_EQ(check.Bool("started"), true) << check.text();
  auto text = check.Str("text").value_or("");
  if (check.Str("state") == "error") {
    EXPECT_EQ(text.rfind("检查更新：", 0), 0u) << text;
    EXPECT_NE(text.find("（701"), std::string::npos) << "the failure's code: " << text;
  } else {
    EXPECT_EQ(check.Str("state"), "ok") << check.text();
  }
  // The quick entry answers a main-window page with the code of a command it may not send.
  Answer quick = Drive(Step("action", {{"name", "quick.show"}}));
  EXPECT_EQ(quick.Str("state"), "error") << quick.text();
  EXPECT_EQ(quick.Str("text"), "快速记录：命令不认识或这个窗口不能用（70101）") << quick.text();
}

TEST_F(HomePage, ChangedSettingsReachSettingsJson) {
  Answer close = Drive(R"({"do":"setting","name":"close_main_action","value":"quit"})");
  EXPECT_EQ(close.Str("state"), "ok") << close.text();
  EXPECT_EQ(close.Str("text"), "已保存");
  EXPECT_EQ(close.Str("value"), "quit");

  Answer edge = Drive(BoolStep("is_edge_autohide", false));
  EXPECT_EQ(edge.Str("state"), "ok") << edge.text();
  EXPECT_EQ(edge.Bool("value"), false);

  // The reply comes after the file is written.
  Answer file = Settings();
  ASSERT_TRUE(file.ok()) << file.text();
  EXPECT_EQ(file.Str("close_main_action"), "quit") << file.text();
  EXPECT_EQ(file.Bool("is_edge_autohide"), false) << file.text();
  EXPECT_EQ(file.Bool("is_ball_visible"), true) << file.text();

  // A refused switch goes back to what the shell holds, with the reason beside it.
  Answer autostart = Drive(BoolStep("is_autostart", true));
  ASSERT_EQ(autostart.Bool("started"), true) << autostart.text();
  if (autostart.Str("state") == "error") {
    EXPECT_EQ(autostart.Str("text"), "开机自启没改成（70103）") << autostart.text();
    EXPECT_EQ(autostart.Bool("value"), false) << "the switch goes back";
  } else {
    EXPECT_EQ(autostart.Str("state"), "ok") << autostart.text();
    EXPECT_EQ(autostart.Bool("value"), true);
    Drive(BoolStep("is_autostart", false));
  }
  // The page is back as the file says once the test is over.
  EXPECT_EQ(Drive(R"({"do":"setting","name":"close_main_action","value":"tray"})").Str("state"),
            "ok");
  EXPECT_EQ(Drive(BoolStep("is_edge_autohide", true)).Str("state"), "ok");
  EXPECT_EQ(Settings().Str("close_main_action"), "tray");
}

TEST_F(HomePage, AShortcutThatDoesNotParseIsRefusedWithItsReason) {
  std::string before = ReadFile(SettingsFile());
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* typed;
    const char* reason;
  };
  const Case cases[] = {
      {"Ctrl+j", "键只能是 A–Z、0–9 或 F1–F11"}, {"Ctrl+F12", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Alt+Ctrl+J", "修饰键写错或顺序不对"},    {"Shift+J", "至少要有 Ctrl 或 Alt"},
      {"Alt+F4", "这是系统用来关窗口的组合"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Answer a = Drive(Step("setting", {{"name", "hotkey"}, {"value", c.typed}}));
    EXPECT_EQ(a.Str("state"), "error") << a.text();
    EXPECT_EQ(a.Str("text"), c.reason) << a.text();
    EXPECT_EQ(a.Str("value"), "Ctrl+Alt+J") << "the field goes back to the stored shortcut";
  }
  EXPECT_EQ(ReadFile(SettingsFile()), before) << "a refused shortcut changes nothing on disk";

  // One that parses is stored, and the page says whether it works and, if not, why. A
  // shortcut that another program holds is refused by the shell, and the field goes back.
  Answer good = Drive(Step("setting", {{"name", "hotkey"}, {"value", "Ctrl+Shift+K"}}));
  if (good.Str("state") == "error") {
    EXPECT_EQ(good.Str("text"), "这组键被占用（70103）") << good.text();
    EXPECT_EQ(good.Str("value"), "Ctrl+Alt+J");
    EXPECT_EQ(ReadFile(SettingsFile()), before);
    return;
  }
  EXPECT_EQ(good.Str("state"), "ok") << good.text();
  EXPECT_EQ(good.Str("value"), "Ctrl+Shift+K");
  EXPECT_EQ(Settings().Str("hotkey"), "Ctrl+Shift+K");
  std::string state = good.Str("hotkey_state").value_or("");
  EXPECT_TRUE(state == "已生效：在任何地方按 Ctrl+Shift+K 都能打开快速记录" ||
              state == "没有生效：Ctrl+Shift+K 写法不对，或被别的程序占着，换一组键试试" ||
              state == "没有生效：桌面版现在没有登记快捷键")
      << state;
  EXPECT_EQ(Drive(Step("setting", {{"name", "hotkey"}, {"value", "Ctrl+Alt+J"}})).Str("state"),
            "ok");
}

TEST_F(HomePage, TasksAreAddedAndTickedOffThroughThePage) {
  const std::string title = "给绿萝浇水";
  Answer added = Drive(Step("add_task", {{"title", title}}));
  ASSERT_EQ(added.Bool("added"), true) << added.text();
  EXPECT_EQ(added.Str("input"), "") << "the field is emptied for the next one";
  auto kept = SiteTask(title);
  ASSERT_TRUE(kept) << "the demo site holds the new task";
  EXPECT_EQ(kept->Bool("done"), false);

  Answer ticked = Drive(Step("tick_task", {{"title", title}}));
  EXPECT_EQ(ticked.Bool("done"), true) << ticked.text();
  EXPECT_EQ(ticked.Str("checked"), "true");
  EXPECT_EQ(SiteTask(title)->Bool("done"), true);

  // A title is shown as the text it is, never as markup.
  const std::string markup = "<img src=x onerror=\"document.title='hacked'\"><b>粗</b>";
  Answer odd = Drive(Step("add_task", {{"title", markup}}));
  ASSERT_EQ(odd.Bool("added"), true) << odd.text();
  EXPECT_EQ(odd.Int("title_children"), 0) << odd.text();
  EXPECT_EQ(odd.Int("stray_elements"), 0) << odd.text();
  EXPECT_EQ(odd.Str("title_html"),
            "&lt;img src=x onerror=\"document.title='hacked'\"&gt;&lt;b&gt;粗&lt;/b&gt;");
  Answer removed = Drive(Step("remove_task", {{"title", markup}}));
  EXPECT_EQ(removed.Bool("removed"), true) << removed.text();
  EXPECT_FALSE(SiteTask(markup));

  // What the demo site refuses is told beside the field.
  std::string long_title;
  for (int i = 0; i < 201; ++i) long_title += "长";
  Answer too_long = Drive(Step("add_task", {{"title", long_title}}));
  EXPECT_EQ(too_long.Bool("added"), false) << too_long.text();
  EXPECT_EQ(too_long.Str("error"), "标题最多 200 个字");
}

// The offline page, as the main window shows it when the site's page never says hello.
TEST(OfflinePage, LooksFinished) {
  REQUIRE_HOME();
  XDisplay x;
  ASSERT_TRUE(x.ok());
  // The silent page is replaced by the offline page after 15 s. The site stays up for
  // the other tests, but answers the offline page's probes with a network error until
  // this test is over, so the offline page stays.
  struct ProbesFail {
    ProbesFail() { ok = Post("90"); }
    ~ProbesFail() { Post("0"); }
    static bool Post(const std::string& seconds) {
      auto res = Site().Post("/e2e/probes?fail=" + seconds, "", "text/plain");
      return res && res->status == 200;
    }
    bool ok = false;
  } probes_fail;
  ASSERT_TRUE(probes_fail.ok);
  Shell shell;
  shell.PlanMainPath("/e2e/silent");
  ASSERT_TRUE(shell.Start());
  const Rgb background = Hex(0xf7f0e8), card = Hex(0xfffcf8), heading = Hex(0xa05337),
            text = Hex(0x3a2e27);
  Capturer capturer;
  std::optional<Image> shot;
  std::string last = "the main window never showed";
  int shots = 0;
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> offline_since;
  bool seen = WaitUntil(
      [&] {
        auto main = x.Find(shell.process().pid(), "main");
        if (!main || !main->viewable) return false;
        shot = capturer.Capture(main->id);
        if (!shot) return false;
        ++shots;
        int cx = shot->width / 2, cy = shot->height / 2;
        last = "corner " + Describe(shot->At(4, shot->height - 5)) + ", middle " +
               Describe(shot->At(cx, cy));
        bool offline = Near(shot->At(4, shot->height - 5), background, 2) &&
                       shot->Count(card, 1, cx - 150, cy - 40, 300, 80) > 10000;
        // Judged once it has stood for a moment, so its text is painted too.
        if (!offline) {
          offline_since.reset();
          return false;
        }
        if (!offline_since) offline_since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *offline_since >= 300ms;
      },
      60s);
  ASSERT_TRUE(seen) << "no offline page within 60 s; " << shots
                    << " screenshots, the last: " << last << "\n"
                    << shell.Log();
  std::printf("offline page seen %.1f s after the start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(WritePng(*shot, Artifact("offline-page.png")), "");
  const Image& img = *shot;
  const size_t all = static_cast<size_t>(img.width) * img.height;
  // The light background around a card of at most 420 px.
  EXPECT_GT(img.Count(background, 2), all / 2);
  size_t card_pixels = img.Count(card, 1);
  EXPECT_GT(card_pixels, size_t{420 * 120});
  EXPECT_LT(card_pixels, size_t{440 * 260});
  // The heading in its colour, the text in its ink, both in the middle of the window.
  EXPECT_GT(img.Count(heading, 24, img.width / 2 - 210, 0, 420, img.height), size_t{150});
  EXPECT_GT(img.Count(text, 30, img.width / 2 - 210, 0, 420, img.height), size_t{400});
  EXPECT_GT(img.DistinctColours(), size_t{150});
  // The bar's close button at the top right: its cross is drawn in the ink colour.
  EXPECT_GT(img.Count(text, 60, img.width - 46, 0, 46, 32), size_t{8});
}

}  // namespace
}  // namespace cvl::e2e
