#include "host/selfupdate/swap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "host/selfupdate/statement.h"

extern char** environ;

namespace cvl::host::selfupdate {
namespace {

constexpr int kReadyFd = 3;
constexpr char kReady = 'R';

std::string Var(std::string_view name) {
  return std::string(kSwapMarker) + std::string(name);
}

// This process's environment without any of the swap process's variables.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kSwapMarker, std::strlen(kSwapMarker)) != 0) env.emplace_back(*e);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until `fd` is readable or `timeout` passes; false on time-out. Without a
// clock (the swap process has none) an interrupted wait starts over.
bool WaitReadable(int fd, Duration timeout, Clock* clock) {
  const MonoTime end = clock != nullptr ? clock->Monotonic() + timeout : MonoTime{};
  long left = Millis(timeout);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left, 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
    if (clock != nullptr) left = Millis(end - clock->Monotonic());
  }
}

void SyncFolder(const std::string& path) {
  int dir = ::open(fs::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  rlimit r{};
  long max = (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
                 ? static_cast<long>(r.rlim_cur)
                 : 65536;
  for (long fd = first; fd < std::min(max, 65536L); ++fd) ::close(static_cast<int>(fd));
}

// --- in the swap process ---

struct SwapEnv {
  std::string program;
  StagedProgram staged;
  pid_t old_pid = 0;
  long wait_ms = 0;
};

bool ParseNumber(const char* text, long long max, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

bool ReadSwapEnv(SwapEnv* s) {
  auto get = [](std::string_view name) -> const char* { return std::getenv(Var(name).c_str()); };
  const char* program = get("_PROGRAM");
  const char* folder = get("_FOLDER");
  const char* file = get("_STAGED");
  const char* sha = get("_SHA256");
  if (!program || !folder || !file || !sha || program[0] != '/' || file[0] != '/') return false;
  long long size, dev, ino, pid, wait;
  if (!ParseNumber(get("_SIZE"), kMaxProgramSize, &size) ||
      !ParseNumber(get("_DEV"), INT64_MAX, &dev) || !ParseNumber(get("_INO"), INT64_MAX, &ino) ||
      !ParseNumber(get("_PID"), INT32_MAX, &pid) ||
      !ParseNumber(get("_WAIT_MS"), 24LL * 3600 * 1000, &wait)) {
    return false;
  }
  std::string_view hex(sha);
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || hi > 15 || lo < 0 || lo > 15) return false;
    s->staged.sha256[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  s->program = program;
  s->staged.folder = folder;
  s->staged.file = file;
  s->staged.size = size;
  s->staged.dev = static_cast<dev_t>(dev);
  s->staged.ino = static_cast<ino_t>(ino);
  s->old_pid = static_cast<pid_t>(pid);
  s->wait_ms = static_cast<long>(wait);
  return true;
}

// The staged file, opened without following links, is the verified one, byte for byte.
bool StagedIsIntact(const StagedProgram& staged) {
  if (!CheckStaged(staged).ok()) return false;
  int fd = ::open(staged.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == staged.dev &&
              st.st_ino == staged.ino && st.st_size == staged.size;
  bool ok = false;
  if (same) {
    auto hash = HashOpenFile(fd, staged.size);
    ok = hash.ok() && *hash == staged.sha256;
  }
  ::close(fd);
  return ok;
}

// Waits until the old process has ended: it started this one, so once it is gone this
// process has another parent.
bool WaitForOldProcess(pid_t old_pid, long wait_ms) {
  if (::getppid() != old_pid) return true;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, old_pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH || ::getppid() != old_pid) return true;
    // No process handles: look at the parent now and then.
    for (long waited = 0; ::getppid() == old_pid; waited += 20) {
      if (waited >= wait_ms) return false;
      ::poll(nullptr, 0, 20);
    }
    return true;
  }
  bool ended =
      ::getppid() != old_pid || WaitReadable(pidfd, std::chrono::milliseconds(wait_ms), nullptr);
  ::close(pidfd);
  return ended;
}

// Puts the previous program back (when it was moved away) and starts it.
int StartOld(const SwapEnv& s, const std::string& previous, bool moved,
             std::vector<std::string>& env) {
  if (moved) {
    if (::rename(previous.c_str(), s.program.c_str()) != 0) return 127;
    SyncFolder(s.program);
  }
  std::vector<std::string> args{s.program};
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  ::execve(s.program.c_str(), argv.data(), envp.data());
  return 127;
}

}  // namespace

Status CheckStaged(const StagedProgram& staged) {
  struct stat st {};
  if (::lstat(staged.file.c_str(), &st) != 0) {
    return fs::SysError("看暂存的新版", staged.file, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != staged.dev ||
      st.st_ino != staged.ino || st.st_size != staged.size) {
    return Error("暂存的新版在校验后被换过");
  }
  return Ok();
}

Result<pid_t> StartSwap(const SwapRequest& r, Clock& clock) {
  std::vector<std::string> env = CleanEnvironment();
  auto add = [&env](std::string_view name, const std::string& value) {
    env.push_back(Var(name) + "=" + value);
  };
  add("", "1");
  add("_PROGRAM", r.program);
  add("_FOLDER", r.staged.folder);
  add("_STAGED", r.staged.file);
  add("_SIZE", std::to_string(r.staged.size));
  add("_SHA256", Hex(r.staged.sha256));
  add("_DEV", std::to_string(static_cast<long long>(r.staged.dev)));
  add("_INO", std::to_string(static_cast<long long>(r.staged.ino)));
  add("_PID", std::to_string(::getpid()));
  add("_WAIT_MS", std::to_string(Millis(r.old_exit_timeout)));
  std::vector<std::string> args{r.program};
  auto argv = Pointers(args);
  auto envp = Pointers(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::SysError("建管道", r.program, errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fs::SysError("起换版进程", r.program, err);
  }
  if (pid == 0) {
    // Only calls that are safe between fork and exec from here on.
    // The swap and the program it starts begin with default signal handling, whatever
    // this process blocked or ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (fds[1] == kReadyFd) {
      ::fcntl(kReadyFd, F_SETFD, 0);
    } else if (::dup2(fds[1], kReadyFd) < 0) {
      ::_exit(127);
    }
    CloseFrom(kReadyFd + 1);
    ::execve(r.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  bool readable = WaitReadable(fds[0], r.ready_timeout, &clock);
  char c = 0;
  ssize_t n = 0;
  if (readable) {
    do {
      n = ::read(fds[0], &c, 1);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fds[0]);
  if (readable && n == 1 && c == kReady) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return Error(readable ? "换版进程没准备好就退出了" : "换版进程迟迟没准备好");
}

std::optional<int> RunSwapIfAsked() {
  if (std::getenv(kSwapMarker) == nullptr) return std::nullopt;
  std::vector<std::string> env = CleanEnvironment();
  SwapEnv s;
  if (!ReadSwapEnv(&s)) return 2;
  if (!StagedIsIntact(s.staged)) return 1;  // the old process hears no "ready" and stays
  while (::write(kReadyFd, &kReady, 1) < 0 && errno == EINTR) {
  }
  ::close(kReadyFd);

  // The old process is ending. Not ended in time: leave everything as it is.
  if (!WaitForOldProcess(s.old_pid, s.wait_ms)) return 1;

  // From here on the old process is gone: every failure ends in starting a program.
  const std::string previous = s.staged.folder + "/previous";
  ::unlink(previous.c_str());
  if (::link(s.program.c_str(), previous.c_str()) != 0) return StartOld(s, previous, false, env);
  if (!CheckStaged(s.staged).ok()) return StartOld(s, previous, false, env);
  if (::rename(s.staged.file.c_str(), s.program.c_str()) != 0) {
    return StartOld(s, previous, false, env);
  }
  SyncFolder(s.program);
  // Whatever got renamed must be the file that was checked.
  struct stat st {};
  if (::lstat(s.program.c_str(), &st) != 0 || st.st_dev != s.staged.dev ||
      st.st_ino != s.staged.ino) {
    return StartOld(s, previous, true, env);
  }
  std::vector<std::string> args{s.program};
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  ::execve(s.program.c_str(), argv.data(), envp.data());
  return StartOld(s, previous, true, env);
}

}  // namespace cvl::host::selfupdate
