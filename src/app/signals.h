#pragma once
// SIGTERM and SIGINT end the event loop like a shutdown. Their handler only writes
// the signal's number into a pipe, which a thread of the watcher's own reads, so the
// callback runs as ordinary code, never inside a signal handler.
#include <functional>
#include <memory>
#include <thread>

#include "base/result.h"

namespace cvl::app {

class SignalWatcher {
 public:
  // Calls `on_signal` (on the watcher's thread) for each SIGTERM or SIGINT. One
  // watcher at a time; destroying it gives both signals their default action back.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(int)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void Loop();
  int signal_fd_ = -1;  // read end of the handler's pipe
  int signal_write_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void(int)> on_signal_;
  std::thread thread_;
};

}  // namespace cvl::app
