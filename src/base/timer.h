#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace cvl {

// A one-shot timer with identity: starting it again supersedes the earlier run,
// and neither a superseded nor a stopped run ever calls its action.
//
// Runs of one timer never overlap: a run that falls due while the previous action is
// still busy follows right after it, on the same thread. Stop (and the destructor)
// waits for an action in progress unless it is called from inside that action, so an
// owner that stops its timer first may then free whatever the action uses. Never stop
// a timer while holding a lock that its action takes.
class Timer {
 public:
  explicit Timer(Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start(Duration delay, Task action);
  // After Stop returns, no action of this timer runs or starts (but the caller's own).
  void Stop();
  // Armed and not yet run.
  bool IsPending();

 private:
  struct State {
    Mutex mu;
    CondVar idle;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    TimerId pending GUARDED_BY(mu) = 0;
    bool armed GUARDED_BY(mu) = false;
    bool running GUARDED_BY(mu) = false;
    std::thread::id runner GUARDED_BY(mu);
    Task next GUARDED_BY(mu);  // fell due while the previous action ran
  };
  static void fire(const std::shared_ptr<State>& st, std::uint64_t generation, Task action);

  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace cvl
