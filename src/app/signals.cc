#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/thread_hints.h"

namespace cvl::app {

namespace {

// The pipe's write end, read by the handler. Libraries start threads of their own
// before main runs, so a mask cannot keep the signals away from every thread; a
// handler that only writes one byte works whichever thread the kernel picks. The
// handler may run on any thread while another sets or clears this, hence a lock-free
// atomic (a plain int would be a data race).
std::atomic<int> g_signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler must not take a lock");

void OnEndSignal(int signo) {
  int saved = errno;
  int fd = g_signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// "what: strerror", keeping the error number.
Error SysError(const char* what) {
  return Error::FromErrno(what, errno);
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(int)> on_signal) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SysError("pipe");
  w->signal_fd_ = fds[0];
  w->signal_write_fd_ = fds[1];
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (w->wake_fd_ < 0) return SysError("eventfd");
  w->on_signal_ = std::move(on_signal);
  g_signal_pipe_write.store(w->signal_write_fd_);
  struct sigaction sa = {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
    return SysError("sigaction");
  w->thread_ = std::thread([p = w.get()] {
    NameThisThread("cvl-signals");
    p->Loop();
  });
  return w;
}

SignalWatcher::~SignalWatcher() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  int expected = signal_write_fd_;
  g_signal_pipe_write.compare_exchange_strong(expected, -1);
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (signal_write_fd_ >= 0) ::close(signal_write_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SignalWatcher::Loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      unsigned char b;
      while (::read(signal_fd_, &b, 1) == 1) on_signal_(static_cast<int>(b));
    }
  }
}

}  // namespace cvl::app
