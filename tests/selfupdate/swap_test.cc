// The swap process with a tiny program standing in for the shell: a whole update puts
// the new program in place and starts it from the same path; a new program that
// cannot start gives way to the old one; and a swap killed at any moment leaves one
// complete, runnable program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

#include "base/clock.h"
#include "host/selfupdate/linux_updater.h"
#include "host/selfupdate/swap.h"
#include "selfupdate/loopback_server.h"
#include "selfupdate/signing.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace cvl::host::selfupdate {
namespace {

using testing::LoopbackServer;
using testing::Quote;
using testing::Reply;
using testing::ScratchDir;
using testing::SigningKey;

std::vector<std::string> Staging(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with(kUpdateStagingPrefix)) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

class SwapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The swap process outlives its parent; as the subreaper this test still reaps it
    // and everything it starts.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    v1_ = testing::ReadFileText(CVL_TINY_V1);
    v2_ = testing::ReadFileText(CVL_TINY_V2);
    ASSERT_FALSE(v1_.empty());
    ASSERT_NE(v1_, v2_);
    program_ = dir_ / "app";
    Install(program_, v1_);
  }

  static void Install(const std::string& path, const std::string& bytes) {
    testing::WriteFileText(path, bytes);
    ::chmod(path.c_str(), 0755);
  }

  // Starts `argv` with `env` added to this environment; returns its id.
  static pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) en.push_back(s.data());
    en.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(a[0], a.data(), en.data());
      ::_exit(127);
    }
    return pid;
  }

  // Reaps every process below this one; returns the exit status of `pid`.
  static int WaitAll(pid_t pid) {
    int result = -1;
    while (true) {
      int status = 0;
      pid_t got = ::waitpid(-1, &status, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return result;
      if (got == pid) result = status;
    }
  }

  // Runs the program at `program_` once and returns what it says of itself.
  std::string RunProgram() {
    std::string out = out_dir_ / "check.txt";
    std::filesystem::remove(out);
    int status = WaitAll(Spawn({program_}, {"TINY_OUT=" + out}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return testing::ReadFileText(out);
  }

  ScratchDir dir_;
  ScratchDir out_dir_;
  std::string program_;
  std::string v1_, v2_;
};

TEST_F(SwapTest, AnUpdatePutsTheNewProgramInPlaceAndStartsItFromTheSamePath) {
  LoopbackServer server;
  SigningKey key;
  const std::string path = "/download/desktop/update/linux-amd64.json";
  std::string statement = testing::StatementText(
      {{"app_id", Quote("com.corvella.life")},
       {"platform", Quote(std::string(ThisPlatform()))},
       {"version", Quote("2.0.0")},
       {"size", std::to_string(v2_.size())},
       {"sha256", Quote(testing::Sha256Hex(v2_))},
       {"url", Quote(server.origin() + "/download/desktop/update/app-2.0.0")},
       {"expires", std::to_string(std::time(nullptr) + 600)},
       {"key_id", Quote("test-1")}});
  server.Set(path, Reply{200, testing::SignedManifest(statement, key)});
  server.Set("/download/desktop/update/app-2.0.0", Reply{200, v2_});
  std::string key_file = out_dir_ / "key.pem";
  testing::WriteFileText(key_file, key.PublicPem());
  std::string out = out_dir_ / "out.txt";
  Install(program_, testing::ReadFileText(CVL_TINY_UPDATER));

  int status = WaitAll(Spawn({program_, "update"},
                             {"TINY_MANIFEST=" + server.origin() + path, "TINY_KEY=" + key_file,
                              "TINY_OUT=" + out, "TINY_FLOOR=" + (out_dir_ / "floor")}));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The new program started once, from the program's path, without the swap's marker.
  EXPECT_EQ(testing::ReadFileText(out), "2.0.0 " + program_ + " clean\n");
  EXPECT_EQ(testing::ReadFileText(program_), v2_);
  EXPECT_EQ(testing::ModeOf(program_), 0755);
  // The floor rises only when a version said hello; the updating one never did.
  EXPECT_FALSE(std::filesystem::exists(out_dir_ / "floor"));
  // The new program said hello: the previous one, kept until then, is gone.
  EXPECT_TRUE(Staging(dir_).empty());
}

// A staged program and the request that swaps it in.
SwapRequest Stage(const ScratchDir& dir, const std::string& program, const std::string& bytes) {
  std::string folder = dir / (std::string(kUpdateStagingPrefix) + "test");
  std::filesystem::create_directory(folder);
  SwapRequest r;
  r.program = program;
  r.staged.folder = folder;
  r.staged.file = folder + "/program";
  testing::WriteFileText(r.staged.file, bytes);
  ::chmod(r.staged.file.c_str(), 0755);
  struct stat st {};
  ::stat(r.staged.file.c_str(), &st);
  r.staged.dev = st.st_dev;
  r.staged.ino = st.st_ino;
  r.staged.size = static_cast<std::int64_t>(bytes.size());
  std::string hex = testing::Sha256Hex(bytes);
  for (size_t i = 0; i < 32; ++i) {
    r.staged.sha256[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  r.version = "2.0.0";
  r.ready_timeout = 20s;
  r.old_exit_timeout = 20s;
  r.hello_timeout = 20s;
  return r;
}

// Plays the old process: starts the swap, reports its id through `report`, and ends.
// `linger`: how long it takes to end after the swap is ready.
pid_t OldProcess(const SwapRequest& r, int* swap_pid_fd, Duration linger = 0s) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    SystemClock clock;
    auto swap = StartSwap(r, clock);
    pid_t id = swap.ok() ? *swap : -1;
    (void)!::write(fds[1], &id, sizeof id);
    if (linger > 0s) ::poll(nullptr, 0, static_cast<int>(linger / 1ms));
    ::_exit(swap.ok() ? 0 : 1);
  }
  ::close(fds[1]);
  *swap_pid_fd = fds[0];
  return pid;
}

TEST_F(SwapTest, ANewProgramThatCannotStartGivesWayToTheOldOne) {
  std::string out = out_dir_ / "out.txt";
  ::setenv("TINY_OUT", out.c_str(), 1);
  SwapRequest r = Stage(dir_, program_, "not a program at all\n");
  int fd = -1;
  pid_t old = OldProcess(r, &fd);
  pid_t swap = -1;
  ASSERT_EQ(::read(fd, &swap, sizeof swap), static_cast<ssize_t>(sizeof swap));
  ::close(fd);
  ASSERT_GT(swap, 0);
  WaitAll(old);
  ::unsetenv("TINY_OUT");
  EXPECT_EQ(testing::ReadFileText(program_), v1_);
  EXPECT_EQ(testing::ReadFileText(out), "1.0.0 " + program_ + " clean fell-back=2.0.0:exit=127\n");
}

// Runs a whole swap of `staged` over v1 and waits for every process it started.
void SwapTest_Run(const SwapRequest& r, Duration linger = 0s) {
  int fd = -1;
  pid_t old = OldProcess(r, &fd, linger);
  pid_t swap = -1;
  ASSERT_EQ(::read(fd, &swap, sizeof swap), static_cast<ssize_t>(sizeof swap));
  ::close(fd);
  ASSERT_GT(swap, 0);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

TEST_F(SwapTest, ANewProgramThatDiesBeforeItSaysHelloGivesWayToThePreviousOne) {
  struct Case {
    const char* name;
    std::string staged;
    std::string reason;
  };
  const Case cases[] = {
      {"exits 1", "#!/bin/sh\nexit 1\n", "exit=1"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "signal=9"},
      {"cannot load", "#!/no/such/interpreter\n", "exit=127"},
  };
  std::string out = out_dir_ / "out.txt";
  ::setenv("TINY_OUT", out.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    Install(program_, v1_);
    SwapRequest r = Stage(dir_, program_, c.staged);
    SwapTest_Run(r);
    EXPECT_EQ(testing::ReadFileText(program_), v1_);
    EXPECT_EQ(testing::ReadFileText(out),
              "1.0.0 " + program_ + " clean fell-back=2.0.0:" + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(r.staged.folder + "/" + kPreviousName));
    std::filesystem::remove_all(r.staged.folder);
  }
  ::unsetenv("TINY_OUT");
}

TEST_F(SwapTest, ANewProgramStillStartingOrEndedOnPurposeStaysWithThePreviousKept) {
  struct Case {
    const char* name;
    std::string staged;
  };
  // Neither says hello: one outlasts the watch, the other ends well (as the quit
  // intent makes a new version do) before it.
  const Case cases[] = {
      {"still starting", "#!/bin/sh\nsleep 1\nexit 1\n"},
      {"ended with 0", "#!/bin/sh\nexit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(program_, v1_);
    SwapRequest r = Stage(dir_, program_, c.staged);
    r.hello_timeout = 300ms;
    SwapTest_Run(r);
    EXPECT_EQ(testing::ReadFileText(program_), c.staged);
    EXPECT_EQ(testing::ReadFileText(r.staged.folder + "/" + kPreviousName), v1_);
    std::filesystem::remove_all(r.staged.folder);
  }
}

TEST_F(SwapTest, AnOldProcessTooSlowToEndIsStartedAgainInsteadOfSwapped) {
  std::string out = out_dir_ / "out.txt";
  ::setenv("TINY_OUT", out.c_str(), 1);
  SwapRequest r = Stage(dir_, program_, v2_);
  r.old_exit_timeout = 100ms;
  SwapTest_Run(r, 600ms);
  ::unsetenv("TINY_OUT");
  EXPECT_EQ(testing::ReadFileText(program_), v1_);
  EXPECT_EQ(testing::ReadFileText(out), "1.0.0 " + program_ + " clean fell-back=2.0.0:old-slow\n");
}

TEST_F(SwapTest, AStagedProgramThatIsNotTheVerifiedOneIsNeverReported) {
  SwapRequest r = Stage(dir_, program_, v2_);
  r.staged.sha256[0] ^= 1;  // the bytes on disk are not the ones verified
  SystemClock clock;
  EXPECT_FALSE(StartSwap(r, clock).ok());
  EXPECT_EQ(testing::ReadFileText(program_), v1_);
}

TEST_F(SwapTest, KilledAtAnyMomentTheProgramPathHoldsOneCompleteRunnableVersion) {
  std::mt19937 rng(std::random_device{}());
  std::string out = out_dir_ / "swapped.txt";
  ::setenv("TINY_OUT", out.c_str(), 1);
  int olds = 0, news = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    std::string program = dir / "app";
    Install(program, v1_);
    SwapRequest r = Stage(dir, program, v2_);
    int fd = -1;
    pid_t old = OldProcess(r, &fd);
    pid_t swap = -1;
    ASSERT_EQ(::read(fd, &swap, sizeof swap), static_cast<ssize_t>(sizeof swap));
    ::close(fd);
    ASSERT_GT(swap, 0);
    // Not a wait for an event: the moment of the kill is what this test varies, from
    // before the old process ends to after the new program started.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    ::kill(swap, SIGKILL);
    WaitAll(old);

    std::string bytes = testing::ReadFileText(program);
    ASSERT_TRUE(bytes == v1_ || bytes == v2_)
        << "the program path holds " << bytes.size() << " bytes of neither version";
    program_ = program;
    std::string said = RunProgram();
    EXPECT_EQ(said, (bytes == v1_ ? "1.0.0 " : "2.0.0 ") + program + " clean\n");
    (bytes == v1_ ? olds : news)++;
  }
  ::unsetenv("TINY_OUT");
  RecordProperty("old_after_kill", olds);
  RecordProperty("new_after_kill", news);
}

TEST(ReleaseToolTest, TheBuildTakesOnlyVersionsTheUpdaterTakes) {
  for (const char* v :
       {"1.2.6", "0.0.0", "999999.0.1", "1.2.1234567", "01.2.3", "1.2", "1.2.3.4"}) {
    std::string cmd = std::string("cmake -DCVL_SHELL_VERSION=") + v + " -P " + CVL_VERSION_RULE +
                      " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()) == 0, ParseVersion(v).ok()) << v;
  }
}

TEST(ReleaseToolTest, SignsAManifestTheUpdaterAccepts) {
  ScratchDir dir;
  SigningKey key;
  testing::WriteFileText(dir / "key.pem", key.PrivatePem());
  std::string program = std::string(1000, 'p') + "\n";
  testing::WriteFileText(dir / "app", program);
  std::string cmd = std::string(CVL_SIGN_MANIFEST) + " --key " + (dir / "key.pem") +
                    " --key-id release-7 --program " + (dir / "app") +
                    " --version 1.3.0 --url https://life.corvella.com/download/desktop/update/"
                    "app-1.3.0 --valid-days 7 > " +
                    (dir / "m.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto s = OpenManifest(testing::ReadFileText(dir / "m.json"), {{"release-7", key.PublicPem()}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(ToString(s->version), "1.3.0");
  EXPECT_EQ(s->app_id, "com.corvella.life");
  EXPECT_EQ(s->platform, ThisPlatform());
  EXPECT_EQ(s->size, static_cast<std::int64_t>(program.size()));
  EXPECT_EQ(Hex(s->sha256), testing::Sha256Hex(program));
  EXPECT_EQ(s->url.text, "https://life.corvella.com/download/desktop/update/app-1.3.0");
  EXPECT_EQ(s->key_id, "release-7");
  EXPECT_NEAR(static_cast<double>(s->expires), std::time(nullptr) + 7 * 86400.0, 120);
  // Odd input never makes a manifest.
  std::string bad = std::string(CVL_SIGN_MANIFEST) + " --key " + (dir / "key.pem") +
                    " --key-id release-7 --program " + (dir / "app") +
                    " --version '1.3.0\"' --url https://a.b/c > /dev/null 2>&1";
  EXPECT_NE(std::system(bad.c_str()), 0);
  // The updater's limit on how far ahead a statement may expire, and no further.
  for (const char* days : {"90", "91"}) {
    std::string longer = std::string(CVL_SIGN_MANIFEST) + " --key " + (dir / "key.pem") +
                         " --key-id release-7 --program " + (dir / "app") +
                         " --version 1.3.0 --url https://a.b/c --valid-days " + days +
                         " > /dev/null 2>&1";
    EXPECT_EQ(std::system(longer.c_str()) == 0, std::string(days) == "90") << days;
  }
}

}  // namespace
}  // namespace cvl::host::selfupdate
