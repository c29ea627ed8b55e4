// The built program as a whole: exit codes, the settings file and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace cvl::app {
namespace {

using cvl::testing::ReadFileText;
using cvl::testing::ScratchDir;
using cvl::testing::WriteFileText;

// The program sits next to the tests' build folder: <build>/src/corvella-desktop.
std::string ProgramPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path().parent_path() / "src" / "corvella-desktop").string();
}

struct Running {
  pid_t pid = -1;
  std::string err_path;
};

// `env` sets (or, with an empty value, unsets) variables for the program.
Running Spawn(const std::string& cache, const ScratchDir& dir,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Running r;
  r.err_path = dir / "stderr.txt";
  std::string program = ProgramPath();
  // A runtime folder of its own, so no running shell of this user takes the start over;
  // configuration and data folders of its own, so its first run writes no autostart
  // entry into the user's.
  std::string run = dir / "run";
  std::string config = dir / "config";
  std::string data = dir / "data";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  r.pid = ::fork();
  if (r.pid == 0) {
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    FILE* err = std::freopen(r.err_path.c_str(), "w", stderr);
    (void)err;
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return r;
}

// Waits at most `limit` for the process; -1 when it is still running.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << "corvella-desktop is not built";
  }
  std::string Folder() { return dir.path() + "/com.corvella.life"; }
  // A program built with a desktop host needs a display; without one it says so.
  bool NeedsDisplay(const Running& r) {
    return ReadFileText(r.err_path).find("显示") != std::string::npos ||
           ReadFileText(Folder() + "/shell.log").find("显示") != std::string::npos;
  }
  ScratchDir dir;
};

TEST_F(ProcessTest, RelaunchQuitExitsAtOnceAndClearsTheIntent) {
  std::filesystem::create_directories(Folder());
  WriteFileText(Folder() + "/settings.json", R"({"relaunch":{"intent":"quit","main_path":"/"}})");
  Running r = Spawn(dir.path(), dir);
  int code = WaitExit(r.pid, std::chrono::seconds(20));
  if (code < 0) Kill(r.pid);
  EXPECT_EQ(code, 0) << ReadFileText(r.err_path);
  EXPECT_NE(ReadFileText(Folder() + "/settings.json").find(R"("relaunch": null)"),
            std::string::npos);
}

TEST_F(ProcessTest, NoDataFolderExitsWithOneAndTheReasonOnStandardError) {
  WriteFileText(dir / "plain", "x");
  Running r = Spawn(dir / "plain", dir);
  int code = WaitExit(r.pid, std::chrono::seconds(20));
  if (code < 0) Kill(r.pid);
  EXPECT_EQ(code, 1);
  std::string err = ReadFileText(r.err_path);
  EXPECT_NE(err.find("level=ERROR msg=桌面版没能启动 error="), std::string::npos) << err;
}

TEST_F(ProcessTest, AWaylandSessionWithoutXWaylandSaysWhatIsMissing) {
  Running r = Spawn(dir.path(), dir,
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-9"}, {"GDK_BACKEND", ""}});
  int code = WaitExit(r.pid, std::chrono::seconds(20));
  if (code < 0) {
    Kill(r.pid);
    GTEST_SKIP() << "a build without a desktop host runs headless";
  }
  EXPECT_EQ(code, 1);
  std::string err = ReadFileText(r.err_path);
  EXPECT_NE(err.find("level=ERROR msg=桌面版没能启动 error=\"这是 Wayland 会话，但没有 X 显示"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("XWayland"), std::string::npos) << err;
  // The toolkit never got as far as complaining itself.
  EXPECT_EQ(err.find("Gtk-WARNING"), std::string::npos) << err;
}

TEST_F(ProcessTest, FirstStartWritesTheSettingsAndSigtermEndsCleanly) {
  Running r = Spawn(dir.path(), dir);
  std::string settings = Folder() + "/settings.json";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int early = -1;
  while (!std::filesystem::exists(settings) && std::chrono::steady_clock::now() < until) {
    early = WaitExit(r.pid, std::chrono::milliseconds(20));
    if (early >= 0) break;
  }
  if (early >= 0 && NeedsDisplay(r)) GTEST_SKIP() << "this build needs a display";
  ASSERT_TRUE(std::filesystem::exists(settings)) << ReadFileText(r.err_path);
  EXPECT_NE(ReadFileText(settings).find(R"("release_notes_shown_version": "1.2.6")"),
            std::string::npos);
#ifdef CVL_PROGRAM_HAS_GTK
  // Start at login was turned on before, in the configuration folder it was given.
  std::string entry = ReadFileText(dir / "config/autostart/com.corvella.life.desktop");
  EXPECT_NE(
      entry.find("Exec=" + std::filesystem::canonical(ProgramPath()).string() + " --autostart\n"),
      std::string::npos)
      << entry;
#endif

  ASSERT_EQ(early, -1) << "ended on its own";
  ::kill(r.pid, SIGTERM);
  int code = WaitExit(r.pid, std::chrono::seconds(20));
  if (code < 0) Kill(r.pid);
  EXPECT_EQ(code, 0) << ReadFileText(r.err_path);
  // A signal is no quit request: no update was looked at.
  EXPECT_EQ(ReadFileText(Folder() + "/shell.log").find("这次没换新版"), std::string::npos);
}

// A first instance that takes the connection but never reads: the later start gives
// up after a few seconds, says why on standard error and ends with 1.
TEST_F(ProcessTest, LaterStartGivesUpOnAHungFirstInstance) {
#ifndef CVL_PROGRAM_HAS_GTK
  GTEST_SKIP() << "only the desktop host keeps one instance per user";
#else
  std::string run = dir / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  std::string socket_path = run + "/corvella-com.corvella.life.sock";
  int lock_fd = ::open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  Running r = Spawn(dir.path(), dir);
  int code = WaitExit(r.pid, std::chrono::seconds(30));
  if (code < 0) Kill(r.pid);
  ::close(fd);
  ::close(lock_fd);
  std::string err = ReadFileText(r.err_path);
  if (code == 1 && err.find("没有收下启动参数") == std::string::npos && NeedsDisplay(r)) {
    GTEST_SKIP() << "this build needs a display";
  }
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("level=ERROR msg=桌面版没能启动"), std::string::npos) << err;
  EXPECT_NE(err.find("没有收下启动参数"), std::string::npos) << err;
#endif
}

}  // namespace
}  // namespace cvl::app
