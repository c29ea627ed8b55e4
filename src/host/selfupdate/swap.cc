#include "host/selfupdate/swap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "host/selfupdate/statement.h"

extern char** environ;

namespace cvl::host::selfupdate {
namespace {

constexpr int kReadyFd = 3;
constexpr char kReady = 'R';
// The new program's end of the hello socket.
constexpr int kHelloFd = 3;
constexpr char kHello = 'H';
// The hand-over's variables. They do not start with the marker: the marker's are never
// passed on, these are meant for the program started.
constexpr char kHelloFdVar[] = "CVL_UPDATED_HELLO_FD";
constexpr char kFellBackVar[] = "CVL_UPDATED_FELL_BACK";

Mutex& HandOverMu() {
  static Mutex mu;
  return mu;
}
SwapHandOver& TakenHandOver() {
  static SwapHandOver h;
  return h;
}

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
  std::string version;
  pid_t old_pid = 0;
  long wait_ms = 0;
  long hello_ms = 0;
};

bool ParseNumber(const char* text, unsigned long long max, unsigned long long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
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
  const char* version = get("_VERSION");
  if (!version || !ParseVersion(version).ok()) return false;
  unsigned long long size, dev, ino, pid, wait, hello;
  // Device and inode numbers are unsigned and use every bit.
  if (!ParseNumber(get("_SIZE"), kMaxProgramSize, &size) ||
      !ParseNumber(get("_DEV"), UINT64_MAX, &dev) || !ParseNumber(get("_INO"), UINT64_MAX, &ino) ||
      !ParseNumber(get("_PID"), INT32_MAX, &pid) ||
      !ParseNumber(get("_WAIT_MS"), 24ULL * 3600 * 1000, &wait) ||
      !ParseNumber(get("_HELLO_MS"), 24ULL * 3600 * 1000, &hello)) {
    return false;
  }
  auto digest = ParseSha256(sha);
  if (!digest.ok()) return false;
  s->staged.sha256 = *digest;
  s->version = version;
  s->hello_ms = static_cast<long>(hello);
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

// Puts the previous program back (when it was moved away) and starts it, telling it
// which version it stands in for and why.
int StartOld(const SwapEnv& s, const std::string& previous, bool moved,
             std::vector<std::string> env, const std::string& reason) {
  if (moved) {
    if (::rename(previous.c_str(), s.program.c_str()) != 0) return 127;
    SyncFolder(s.program);
  }
  env.push_back(std::string(kFellBackVar) + "=" + s.version + ":" + reason);
  std::vector<std::string> args{s.program};
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  ::execve(s.program.c_str(), argv.data(), envp.data());
  return 127;
}

// Starts the new program as this process's child, holding the other end of a socket
// on which it says hello, and watches it. It stays when it said hello or is still
// starting when the time is up; when it died first, the previous program goes back.
int StartNew(const SwapEnv& s, const std::string& previous, std::vector<std::string>& env) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return StartOld(s, previous, true, env, "no-socket");
  }
  std::vector<std::string> child_env = env;
  child_env.push_back(std::string(kHelloFdVar) + "=" + std::to_string(kHelloFd));
  std::vector<std::string> args{s.program};
  auto argv = Pointers(args);
  auto envp = Pointers(child_env);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return StartOld(s, previous, true, env, "no-fork");
  }
  if (pid == 0) {
    if (sv[1] == kHelloFd) {
      ::fcntl(kHelloFd, F_SETFD, 0);
    } else if (::dup2(sv[1], kHelloFd) < 0) {
      ::_exit(127);
    }
    ::execve(s.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  WatchResult watched = WatchNewProgram(pid, sv[0], std::chrono::milliseconds(s.hello_ms));
  ::close(sv[0]);
  switch (watched.what) {
    case Watched::kHello: {
      // It runs: the previous program is no longer needed.
      std::error_code ec;
      std::filesystem::remove_all(s.staged.folder, ec);
      return 0;
    }
    case Watched::kEndedByItself:
    case Watched::kStillStarting:
      // Kept, with the previous program, until it says hello.
      return 0;
    case Watched::kDied:
      break;
  }
  return StartOld(s, previous, true, env, DescribeEnd(watched.status));
}

}  // namespace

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
  add("_DEV", std::to_string(static_cast<unsigned long long>(r.staged.dev)));
  add("_INO", std::to_string(static_cast<unsigned long long>(r.staged.ino)));
  add("_PID", std::to_string(::getpid()));
  add("_WAIT_MS", std::to_string(Millis(r.old_exit_timeout)));
  add("_HELLO_MS", std::to_string(Millis(r.hello_timeout)));
  add("_VERSION", r.version);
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
  if (std::getenv(kSwapMarker) == nullptr) {
    SwapHandOver h;
    if (const char* fd = std::getenv(kHelloFdVar)) {
      unsigned long long n = 0;
      struct stat st {};
      if (ParseNumber(fd, 1 << 20, &n) && ::fstat(static_cast<int>(n), &st) == 0 &&
          S_ISSOCK(st.st_mode)) {
        h.hello_fd = static_cast<int>(n);
        // Nothing this program starts may hold the watcher's socket open.
        ::fcntl(h.hello_fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (const char* fell = std::getenv(kFellBackVar)) {
      std::string_view text(fell);
      std::size_t colon = text.find(':');
      std::string_view version = text.substr(0, colon);
      std::string_view reason = colon == std::string_view::npos ? "" : text.substr(colon + 1);
      bool plain =
          reason.size() <= 32 && std::all_of(reason.begin(), reason.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '=';
          });
      if (ParseVersion(version).ok() && plain) {
        h.fell_back_from = std::string(version);
        h.fell_back_reason = std::string(reason);
      }
    }
    ::unsetenv(kHelloFdVar);
    ::unsetenv(kFellBackVar);
    MutexLock l(HandOverMu());
    TakenHandOver() = std::move(h);
    return std::nullopt;
  }
  std::vector<std::string> env = CleanEnvironment();
  SwapEnv s;
  if (!ReadSwapEnv(&s)) return 2;
  if (!StagedIsIntact(s.staged)) return 1;  // the old process hears no "ready" and stays
  while (::write(kReadyFd, &kReady, 1) < 0 && errno == EINTR) {
  }
  ::close(kReadyFd);

  const std::string previous = s.staged.folder + "/" + kPreviousName;
  // The old process is ending. Not ended in time: no swap; once it has ended after all,
  // it is started again, so that a slow exit never leaves no shell at all.
  // One that has not ended in ten times the wait is hung: it is left as it is.
  if (!WaitForOldProcess(s.old_pid, s.wait_ms)) {
    if (!WaitForOldProcess(s.old_pid, 10 * s.wait_ms)) return 1;
    return StartOld(s, previous, false, env, "old-slow");
  }

  // From here on the old process is gone: every failure ends in starting a program.
  ::unlink(previous.c_str());
  if (::link(s.program.c_str(), previous.c_str()) != 0) {
    // Without a second name for the old program there is no way back: no swap. The
    // old program hears why, and does not try again.
    return StartOld(s, previous, false, env, "no-link");
  }
  if (!CheckStaged(s.staged).ok()) return StartOld(s, previous, false, env, "changed");
  if (::rename(s.staged.file.c_str(), s.program.c_str()) != 0) {
    return StartOld(s, previous, false, env, "no-rename");
  }
  SyncFolder(s.program);
  // Whatever got renamed must be the file that was checked.
  struct stat st {};
  if (::lstat(s.program.c_str(), &st) != 0 || st.st_dev != s.staged.dev ||
      st.st_ino != s.staged.ino) {
    return StartOld(s, previous, true, env, "changed");
  }
  return StartNew(s, previous, env);
}

SwapHandOver TakeHandOver() {
  MutexLock l(HandOverMu());
  SwapHandOver h = std::move(TakenHandOver());
  TakenHandOver() = SwapHandOver{};
  return h;
}

void SayHello(SwapHandOver& h) {
  if (h.hello_fd < 0) return;
  // A watcher that gave up has closed its end: no signal for that, just an error.
  while (::send(h.hello_fd, &kHello, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(h.hello_fd);
  h.hello_fd = -1;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return "signal=" + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit=" + std::to_string(WEXITSTATUS(status));
  return "gone";
}

WatchResult WatchNewProgram(pid_t pid, int hello_fd, Duration timeout) {
  WatchResult r;
  // Nothing but the child can end this wait: time-outs on signals start over.
  if (WaitReadable(hello_fd, timeout, nullptr)) {
    char c = 0;
    ssize_t n = 0;
    do {
      n = ::read(hello_fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == kHello) {
      r.what = Watched::kHello;
      return r;
    }
    // The socket closed without a hello: the child ended, or is about to.
  } else {
    return r;  // still starting
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool ended = WaitReadable(pidfd, timeout, nullptr);
    ::close(pidfd);
    if (!ended) return r;
  }
  int status = 0;
  pid_t got = 0;
  for (long waited = 0;; waited += 20) {
    got = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0 || waited >= Millis(timeout)) break;
    ::poll(nullptr, 0, 20);
  }
  if (got != pid) return r;  // still there when the time ran out
  r.status = status;
  r.what = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Watched::kEndedByItself : Watched::kDied;
  return r;
}

}  // namespace cvl::host::selfupdate
