#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvl::app {

namespace {
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

Status SignalWatcher::BlockEndSignals() {
  sigset_t set = endSignals();
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return Error::FromErrno(std::string("屏蔽结束信号：") + std::strerror(rc), rc);
  return Ok();
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(int)> on_signal) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  sigset_t set = endSignals();
  w->signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (w->signal_fd_ < 0) {
    int e = errno;
    return Error::FromErrno(std::string("signalfd：") + std::strerror(e), e);
  }
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (w->wake_fd_ < 0) {
    int e = errno;
    return Error::FromErrno(std::string("eventfd：") + std::strerror(e), e);
  }
  w->on_signal_ = std::move(on_signal);
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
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
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal_(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace cvl::app
