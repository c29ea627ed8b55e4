#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvl::app {

namespace {

// Written by the handler, read by the watcher. Libraries start threads of their own
// before main runs, so a mask cannot keep the signals away from every thread; a
// handler that only writes one byte works whichever thread the kernel picks.
int g_signal_pipe_write = -1;

void OnEndSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe_write, &b, 1);
  errno = saved;
}

Error SysError(const char* what) {
  int e = errno;
  return Error::FromErrno(std::string(what) + std::strerror(e), e);
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(int)> on_signal) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SysError("pipe：");
  w->signal_fd_ = fds[0];
  w->signal_write_fd_ = fds[1];
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (w->wake_fd_ < 0) return SysError("eventfd：");
  w->on_signal_ = std::move(on_signal);
  g_signal_pipe_write = w->signal_write_fd_;
  struct sigaction sa = {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
    return SysError("sigaction：");
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

SignalWatcher::~SignalWatcher() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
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
