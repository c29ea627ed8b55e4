// The self-update through the real shell: the demo build, installed as a copy in a
// folder of its own, finds the next demo build on the demo site, downloads it with its
// progress on the main page, verifies it, and swaps itself for it when asked; the next
// build starts from the same path and comes up as the relaunch intent says.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drive.h"
#include "harness.h"
#include "release.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPageTimeout = 60s;

std::vector<std::string> Staging(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".cvl-update-", 0) == 0) out.push_back(name);
  }
  return out;
}

// One signed release of the next build, made once: a fresh key, the running build
// installed in a folder of its own, and the update folder the demo site serves.
class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string tmpl = (fs::temp_directory_path() / "cvl-e2e-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    ASSERT_EQ(MakeRelease(work_), "");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->failed_test_count()) fs::remove_all(work_, ec);
  }

  // The old build installed afresh, the site serving the release at `pace` per MiB.
  void Prepare(int pace_ms, const std::string& updates = "/updates") {
    install_ = shell_.root() + "/install";
    program_ = install_ + "/" + kProgramName;
    fs::create_directories(install_);
    fs::copy_file(work_ + "/old", program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    shell_.SetProgram(program_);
    std::vector<std::string> args{"--updates", work_ + updates};
    if (pace_ms > 0) args.insert(args.end(), {"--updates-pace", std::to_string(pace_ms)});
    ASSERT_EQ(site_.Start(shell_.root(), args), "");
  }

  // Starts the old build on the driven home page and waits for its hello.
  void StartOld() {
    shell_.PlanMainPath("/?e2e=drive");
    ASSERT_TRUE(shell_.Start());
    auto page = WaitForPage(CVL_E2E_VERSION, kPageTimeout);
    ASSERT_TRUE(page) << "the old build's page never said hello\n" << shell_.Log();
    // The planned intent is used up: a relaunch the next build reports comes from the
    // intent the install writes.
    const std::string settings = ReadFile(shell_.DataFolder() + "/settings.json");
    ASSERT_NE(settings.find(R"("relaunch": null)"), std::string::npos) << settings;
  }

  // Checks now and waits until the page shows the next build ready; what the update
  // line showed on the way.
  std::vector<std::string> CheckUntilReady() {
    Answer check = Drive(Step("action", {{"name", "update.check"}}));
    EXPECT_EQ(check.Str("state"), "ok") << check.text();
    return WaitUntilReady();
  }
  std::vector<std::string> WaitUntilReady() {
    const std::string ready = std::string("新版本 ") + CVL_E2E_NEXT_VERSION + " 已就绪";
    std::optional<Answer> seen;
    WaitUntil(
        [&] {
          Answer a = Drive(Step("update_seen"));
          if (a.Str("now") != ready) return false;
          seen.emplace(a.text());
          return true;
        },
        90s);
    EXPECT_TRUE(seen) << "the page never showed the update ready\n" << shell_.Log();
    return seen ? seen->Strs("texts") : std::vector<std::string>{};
  }

  // The process the swap started, adopted once it said hello and the swap left.
  pid_t WaitForNext() { return NextBuild(program_); }

  void TearDown() override {
    for (pid_t p : ShellChildren(0)) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    site_.Stop();
    // What the old shell's web engine left to this process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static std::string work_;
  Shell shell_;
  DemoSite site_;
  std::string install_, program_;
  XDisplay x_;
};
std::string SelfUpdate::work_;

TEST_F(SelfUpdate, InstallSwapsToTheNextBuildWhichOpensTheMainPageAtItsPath) {
  // The download spread over about 600 ms, a MiB at a time, so that the page sees its
  // percentages whatever the build's size (an optimised build without line tables is
  // a few MiB).
  const auto mib = static_cast<int>(std::max<std::uintmax_t>(1, fs::file_size(work_ + "/next") >> 20));
  ASSERT_NO_FATAL_FAILURE(Prepare(std::max(25, 600 / mib)));
  ASSERT_NO_FATAL_FAILURE(StartOld());
  std::vector<std::string> texts = CheckUntilReady();
  ASSERT_FALSE(texts.empty());

  // Checking, then the download with its percentage rising, then ready.
  const std::regex downloading(std::string("正在下载 ") + CVL_E2E_NEXT_VERSION + "（([0-9]+)%）");
  int last = -1, percents = 0;
  for (const std::string& t : texts) {
    std::smatch m;
    if (!std::regex_match(t, m, downloading)) continue;
    int p = std::stoi(m[1]);
    EXPECT_GE(p, last) << t;
    EXPECT_LE(p, 100) << t;
    last = p;
    ++percents;
  }
  std::string all;
  for (const auto& t : texts) all += t + " | ";
  EXPECT_GE(percents, 2) << all;
  EXPECT_EQ(texts.back(), std::string("新版本 ") + CVL_E2E_NEXT_VERSION + " 已就绪");
  EXPECT_EQ(Staging(install_).size(), 1u) << "the verified program waits beside the program";

  const pid_t old = shell_.process().pid();
  Answer install = Drive(Step("action", {{"name", "update.install"}, {"last", "yes"}}));
  EXPECT_EQ(install.Str("state"), "ok") << install.text();
  auto code = shell_.process().Wait(60s);
  ASSERT_EQ(code, 0) << "the old build: " << shell_.process().Describe() << "\n" << shell_.Log();

  // The next build from the same path, come up as the intent said.
  auto page = WaitForPage(CVL_E2E_NEXT_VERSION, kPageTimeout);
  ASSERT_TRUE(page) << "the next build's page never said hello\n" << shell_.Log();
  pid_t next = WaitForNext();
  ASSERT_GT(next, 0) << "no process came after the old one\n" << shell_.Log();
  ASSERT_NE(next, old);
  EXPECT_EQ(page->Str("launch"), "更新后重启") << page->text();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(next) + "/exe").string(), program_);
  auto main = x_.Find(next, "main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->viewable);
  EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/next")) << "the program is the next build";
  const std::string settings = ReadFile(shell_.DataFolder() + "/settings.json");
  EXPECT_NE(settings.find(R"("relaunch": null)"), std::string::npos) << settings;
  EXPECT_TRUE(WaitUntil([&] { return Staging(install_).empty(); }, 20s))
      << "the swap's leftovers go at the next start";
  EXPECT_EQ(ReadFile(shell_.DataFolder() + "/update-floor"),
            std::string(CVL_E2E_NEXT_VERSION) + "\n");

  ::kill(next, SIGTERM);
  EXPECT_EQ(Reap(next, 30s), 0);
}

TEST_F(SelfUpdate, QuitInstallsTheReadyUpdateAndTheNextBuildEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare(0));
  ASSERT_NO_FATAL_FAILURE(StartOld());
  Answer quit = Drive(R"({"do":"setting","name":"close_main_action","value":"quit"})");
  ASSERT_EQ(quit.Str("state"), "ok") << quit.text();
  ASSERT_FALSE(CheckUntilReady().empty());

  // Closing the main window quits, and quitting installs what is ready.
  auto main = x_.Find(shell_.process().pid(), "main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(x_.RequestClose(main->id));
  auto code = shell_.process().Wait(60s);
  ASSERT_EQ(code, 0) << "the old build: " << shell_.process().Describe() << "\n" << shell_.Log();
  // The swap watches the next build, which ends at once, and then ends too.
  std::vector<pid_t> swap;
  WaitUntil([&] { return !(swap = ShellChildren(0)).empty(); }, 30s);
  ASSERT_FALSE(swap.empty()) << "no process came after the old one\n" << shell_.Log();
  EXPECT_EQ(Reap(swap.front(), 30s), 0) << "the next build ends at once\n" << shell_.Log();
  EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/next")) << "the program is the next build";
  const std::string settings = ReadFile(shell_.DataFolder() + "/settings.json");
  EXPECT_NE(settings.find(R"("relaunch": null)"), std::string::npos) << settings;
}

TEST_F(SelfUpdate, ANextBuildThatDiesAtItsStartGivesWayToTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(Prepare(0, "/broken-updates"));
  ASSERT_NO_FATAL_FAILURE(StartOld());
  ASSERT_FALSE(CheckUntilReady().empty());
  Answer install = Drive(Step("action", {{"name", "update.install"}, {"last", "yes"}}));
  EXPECT_EQ(install.Str("state"), "ok") << install.text();
  ASSERT_EQ(shell_.process().Wait(60s), 0) << shell_.process().Describe() << "\n" << shell_.Log();

  // The swap put the old build back and started it: its page says hello again, from
  // the program's path, and only then is the staging (with the old build's second
  // name) gone.
  auto page = WaitForPage(CVL_E2E_VERSION, kPageTimeout);
  ASSERT_TRUE(page) << "the old build did not come back\n" << shell_.Log();
  EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/old")) << "the program is the old build";
  EXPECT_TRUE(WaitUntil([&] { return Staging(install_).empty(); }, 20s));
  const std::string log = shell_.Log();
  EXPECT_NE(log.find("新版没能启动，已换回旧版"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=\"exit=1\""), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(shell_.DataFolder() + "/update-floor") &&
               ReadFile(shell_.DataFolder() + "/update-floor") ==
                   std::string(CVL_E2E_NEXT_VERSION) + "\n")
      << "the floor rose to a version that never ran";
}

// The staged program removed after "ready": the install finds nothing to swap in, the
// old build keeps running, the update line goes back to idle with the download's
// failure text, and the next check starts and makes the update ready again.
TEST_F(SelfUpdate, AStagedProgramRemovedAfterReadyEndsIdleAndTheNextCheckRuns) {
  ASSERT_NO_FATAL_FAILURE(Prepare(0));
  ASSERT_NO_FATAL_FAILURE(StartOld());
  ASSERT_FALSE(CheckUntilReady().empty());
  std::vector<std::string> staged = Staging(install_);
  ASSERT_EQ(staged.size(), 1u);
  fs::remove_all(install_ + "/" + staged.front());

  Answer install = Drive(Step("action", {{"name", "update.install"}}));
  EXPECT_EQ(install.Str("state"), "ok") << install.text();
  std::optional<Answer> idle;
  WaitUntil(
      [&] {
        Answer a = Drive(Step("update_seen"));
        if (a.Str("now") != "没有进行中的更新") return false;
        idle.emplace(a.text());
        return true;
      },
      30s);
  ASSERT_TRUE(idle) << "the update line never went back to idle\n" << shell_.Log();
  EXPECT_EQ(idle->Str("title"), "新版没有下载完整或没通过校验，已删掉，旧版照用") << idle->text();
  EXPECT_TRUE(shell_.process().Running()) << shell_.process().Describe();
  EXPECT_EQ(shell_.LogRecords("换新版没成，旧版照用").size(), 1u) << shell_.Log();
  const std::string settings = ReadFile(shell_.DataFolder() + "/settings.json");
  EXPECT_NE(settings.find(R"("relaunch": null)"), std::string::npos) << settings;
  EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/old")) << "the program is the old build";

  // Idle again, so a check may start, and it finds the update once more. The page's
  // checks start at most a minute apart: it asks every 2 s until one does.
  auto asked = std::chrono::steady_clock::now() - 1h;
  std::string now;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - asked >= 2s) {
          Answer check = Drive(Step("action", {{"name", "update.check"}}));
          EXPECT_EQ(check.Str("state"), "ok") << check.text();
          asked = std::chrono::steady_clock::now();
        }
        now = Drive(Step("update_seen")).Str("now").value_or("");
        return now != "没有进行中的更新";
      },
      90s))
      << "no check started after the failed install: the update line shows " << now << "\n"
      << shell_.Log();
  ASSERT_FALSE(WaitUntilReady().empty());
  EXPECT_EQ(Staging(install_).size(), 1u);
}

// Statements the build must refuse: the check ends idle with its failure text, the log
// says why, and the site was asked for the manifest and for no program.
struct RefusedStatement {
  const char* name;
  const char* folder;
  const char* why;  // in the logged error
};

void PrintTo(const RefusedStatement& c, std::ostream* os) { *os << c.name; }

class RefusedStatements : public SelfUpdate,
                          public ::testing::WithParamInterface<RefusedStatement> {};

TEST_P(RefusedStatements, AreRefusedWithoutADownload) {
  const RefusedStatement& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(0, std::string("/") + c.folder));
  ASSERT_NO_FATAL_FAILURE(StartOld());
  Answer check = Drive(Step("action", {{"name", "update.check"}}));
  EXPECT_EQ(check.Str("state"), "ok") << check.text();
  // Told apart from a download that went through: what the site was asked is looked
  // at either way.
  std::vector<std::string> failed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        failed = shell_.LogRecords("检查更新失败");
        return !failed.empty();
      },
      30s))
      << "the check never failed\n"
      << shell_.Log();
  if (!failed.empty()) {
    EXPECT_NE(LogValue(failed.front(), "error").value_or("").find(c.why), std::string::npos)
        << failed.front();
  }
  std::optional<Answer> seen;
  WaitUntil(
      [&] {
        seen.emplace(Drive(Step("update_seen")).text());
        return seen->Str("title") == "检查更新没成功，稍后会再试";
      },
      10s);
  EXPECT_EQ(seen->Str("now"), "没有进行中的更新") << seen->text();
  EXPECT_EQ(seen->Str("title"), "检查更新没成功，稍后会再试") << seen->text();
  for (const std::string& t : seen->Strs("texts")) {
    EXPECT_EQ(t.find("正在下载"), std::string::npos) << t;
  }

  httplib::Client site("127.0.0.1", CVL_E2E_DEMO_PORT);
  auto asked = site.Get("/e2e/update-requests");
  ASSERT_TRUE(asked && asked->status == 200);
  const std::string manifest = std::string("/download/desktop/update/") +
#if defined(__aarch64__)
                               "linux-arm64.json";
#else
                               "linux-amd64.json";
#endif
  EXPECT_NE(asked->body.find(manifest + "\n"), std::string::npos) << asked->body;
  EXPECT_EQ(asked->body.find(ProgramPath(CVL_E2E_NEXT_VERSION)), std::string::npos)
      << "the program was asked for\n"
      << asked->body;
  EXPECT_TRUE(Staging(install_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    SelfUpdate, RefusedStatements,
    ::testing::Values(RefusedStatement{"ExpiringTooFarAhead", "far-updates", "有效期长得不合理"},
                      RefusedStatement{"SignedByAnUnknownKey", "unknown-key-updates", "签名不对"},
                      RefusedStatement{"NamingAnotherKeyThanItsSigner", "other-id-updates",
                                       "不是签它的那把"}),
    [](const ::testing::TestParamInfo<RefusedStatement>& info) { return info.param.name; });

// bench/update-swap: a cold start of the old build to its page's hello, then the user's
// "install" to the next build's page's hello, at full speed.
TEST_F(SelfUpdate, DISABLED_InstallToHelloAgainstAColdStart) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  ASSERT_NO_FATAL_FAILURE(Prepare(0));
  auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartOld());
  auto cold = Clock::now() - started;
  ASSERT_FALSE(CheckUntilReady().empty());
  auto asked = Clock::now();
  Answer install = Drive(Step("action", {{"name", "update.install"}, {"last", "yes"}}));
  ASSERT_EQ(install.Str("state"), "ok") << install.text();
  // Where the time goes, each seen within 50 ms: the old process's end, then the next
  // build's page. The old page takes no more steps, so the last wait ends with the new
  // page's hello.
  ASSERT_EQ(shell_.process().Wait(30s), 0);
  auto ended = Clock::now() - asked;
  auto page = WaitForPage(CVL_E2E_NEXT_VERSION, kPageTimeout);
  ASSERT_TRUE(page) << shell_.Log();
  auto swapped = Clock::now() - asked;
  std::printf("cold start to hello %lld ms\ninstall to hello %lld ms\nold build ended %lld ms\n",
              static_cast<long long>(ms(cold)), static_cast<long long>(ms(swapped)),
              static_cast<long long>(ms(ended)));
  pid_t next = WaitForNext();
  ::kill(next, SIGTERM);
  Reap(next, 30s);
}

}  // namespace
}  // namespace cvl::e2e
