// The self-update through the real shell: the demo build, installed as a copy in a
// folder of its own, finds the next demo build on the demo site, downloads it with its
// progress on the main page, verifies it, and swaps itself for it when asked; the next
// build starts from the same path and comes up as the relaunch intent says.
//
// The update key is made when the test runs. The demo builds carry the demo profile's
// public key, a PEM text of fixed length; the test writes the fresh key's public half
// over it in its own copies of both programs before it signs anything.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "base/json/json.h"
#include "base/json/write.h"
#include "harness.h"

namespace cvl::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPageTimeout = 60s;
constexpr char kProgramName[] = "corvella-desktop";
// The process name /proc shows for it: the first 15 bytes.
constexpr char kProcessName[] = "corvella-deskto";

// A JSON object the page answered, read member by member.
class Answer {
 public:
  explicit Answer(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {
    auto doc = json::Doc::Parse(*text_);
    if (doc.ok() && doc->root().kind == json::Kind::Object) doc_.emplace(std::move(*doc));
  }
  const std::string& text() const { return *text_; }
  std::optional<std::string> Str(std::string_view key) const {
    const json::Node* n = find(key);
    if (n == nullptr || n->kind != json::Kind::String) return std::nullopt;
    return std::string(doc_->str(*n));
  }
  std::vector<std::string> Strs(std::string_view key) const {
    std::vector<std::string> out;
    const json::Node* n = find(key);
    if (n == nullptr || n->kind != json::Kind::Array) return out;
    doc_->ForEachChild(*n, [&](const json::Node& e) {
      if (e.kind == json::Kind::String) out.emplace_back(doc_->str(e));
    });
    return out;
  }

 private:
  const json::Node* find(std::string_view key) const {
    if (!doc_) return nullptr;
    const json::Node* found = nullptr;
    doc_->ForEachChild(doc_->root(), [&](const json::Node& n) {
      if (doc_->key(n) == key) found = &n;
    });
    return found;
  }
  std::unique_ptr<std::string> text_;
  std::optional<json::Doc> doc_;
};

std::string Step(const std::string& what,
                 std::initializer_list<std::pair<std::string, std::string>> strings = {}) {
  json::Writer w;
  w.BeginObject().Key("do").String(what);
  for (const auto& [k, v] : strings) w.Key(k).String(v);
  w.EndObject();
  return w.str();
}

Answer Drive(const std::string& step) {
  httplib::Client c("127.0.0.1", CVL_E2E_DEMO_PORT);
  c.set_connection_timeout(5s);
  c.set_read_timeout(45s);
  auto res = c.Post("/e2e/drive", step, "application/json");
  if (!res) return Answer("{\"error\":\"the demo site did not answer\"}");
  return Answer(res->body);
}

// The page's "ready" answer once a page has said hello to a shell of `version`; an
// older page still running answers too, and is asked again.
std::optional<Answer> WaitForPage(const std::string& version, std::chrono::milliseconds timeout) {
  std::optional<Answer> got;
  WaitUntil(
      [&] {
        Answer a = Drive(Step("ready"));
        if (a.Str("shell") != "ready" || a.Str("version") != version) return false;
        got.emplace(a.text());
        return true;
      },
      timeout);
  return got;
}

bool RunCommand(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Copies `from` to `to` with every copy of the PEM text in `old_key` replaced by the one
// in `new_key` (of the same length, as every Ed25519 public key in PEM form is).
std::string Rekey(const std::string& from, const std::string& to, const std::string& old_key,
                  const std::string& new_key) {
  std::string bytes = ReadFile(from);
  std::string was = ReadFile(old_key), now = ReadFile(new_key);
  if (bytes.empty() || was.size() != 113 || now.size() != was.size()) return "bad key or program";
  int replaced = 0;
  for (size_t at = bytes.find(was); at != std::string::npos; at = bytes.find(was, at)) {
    bytes.replace(at, was.size(), now);
    ++replaced;
  }
  if (replaced == 0) return "the program carries no copy of " + old_key;
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(to.c_str(), 0755);
  return "";
}

// The children of this process (it adopts orphans) named as the shell is, zombies too,
// other than `except`.
std::vector<pid_t> ShellChildren(pid_t except) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != kProcessName) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    pid_t id = static_cast<pid_t>(std::stol(pid));
    if (ppid == ::getpid() && id != except) out.push_back(id);
  }
  return out;
}

// The exit code of child `pid` once it ended within `timeout`.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
        return r != 0;
      },
      timeout);
  return code;
}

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
    const std::string key = work_ + "/key.pem", pub = work_ + "/key.pub";
    ASSERT_TRUE(RunCommand("openssl genpkey -algorithm ed25519 -out " + key +
                           " && openssl pkey -in " + key + " -pubout -out " + pub));
    ASSERT_EQ(Rekey(CVL_E2E_SHELL, work_ + "/old", CVL_E2E_DEMO_KEY, pub), "");
    ASSERT_EQ(Rekey(CVL_E2E_NEXT_SHELL, work_ + "/next", CVL_E2E_DEMO_KEY, pub), "");
    ASSERT_TRUE(RunCommand(std::string(CVL_E2E_PUBLISH) + " --key " + key + " --program " + work_ +
                           "/next --version " + CVL_E2E_NEXT_VERSION + " --folder " + work_ +
                           "/updates > /dev/null"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->failed_test_count()) fs::remove_all(work_, ec);
  }

  // The old build installed afresh, the site serving the release at `pace` per MiB.
  void Prepare(int pace_ms) {
    install_ = shell_.root() + "/install";
    program_ = install_ + "/" + kProgramName;
    fs::create_directories(install_);
    fs::copy_file(work_ + "/old", program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    shell_.SetProgram(program_);
    std::vector<std::string> args{"--updates", work_ + "/updates"};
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

  // The process the swap started, adopted once the old one ended.
  pid_t WaitForNext() {
    pid_t next = 0;
    WaitUntil(
        [&] {
          auto found = ShellChildren(0);
          if (found.empty()) return false;
          next = found.front();
          return true;
        },
        30s);
    return next;
  }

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
  ASSERT_NO_FATAL_FAILURE(Prepare(25));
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
  pid_t next = WaitForNext();
  ASSERT_GT(next, 0) << "no process came after the old one\n" << shell_.Log();
  ASSERT_NE(next, old);

  // The next build from the same path, come up as the intent said.
  auto page = WaitForPage(CVL_E2E_NEXT_VERSION, kPageTimeout);
  ASSERT_TRUE(page) << "the next build's page never said hello\n" << shell_.Log();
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
  pid_t next = WaitForNext();
  ASSERT_GT(next, 0) << "no process came after the old one\n" << shell_.Log();
  EXPECT_EQ(Reap(next, 30s), 0) << "the next build ends at once\n" << shell_.Log();
  EXPECT_TRUE(ReadFile(program_) == ReadFile(work_ + "/next")) << "the program is the next build";
  const std::string settings = ReadFile(shell_.DataFolder() + "/settings.json");
  EXPECT_NE(settings.find(R"("relaunch": null)"), std::string::npos) << settings;
}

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
