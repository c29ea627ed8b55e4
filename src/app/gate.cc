/*
 * Keeps start-up continuations and the open flag under one mutex, so each continuation is either
 * taken by the swap in Open or run by its own caller, in both cases outside the lock.
 */
#include "app/gate.h"

namespace cvl::app {

void StartGate::Open() {
  std::vector<Task> waiting;
  {
    MutexLock l(mu_);
    if (open_) return;
    open_ = true;
    waiting.swap(waiting_);
  }
  cv_.NotifyAll();
  for (auto& t : waiting) tasks_.Post(std::move(t));
}

bool StartGate::IsOpen() {
  MutexLock l(mu_);
  return open_;
}

void StartGate::Wait() {
  MutexLock l(mu_);
  cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return open_; });
}

void StartGate::WhenOpen(Task task) {
  {
    MutexLock l(mu_);
    if (!open_) {
      waiting_.push_back(std::move(task));
      return;
    }
  }
  task();
}

}  // namespace cvl::app
