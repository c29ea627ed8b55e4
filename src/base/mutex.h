#pragma once
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace cvl {

// std::mutex with a capability, so guarded fields and ...Locked functions are checked.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Waits on a Mutex the caller holds; the analysis cannot see through the wait,
// which releases and retakes the same lock.
class CondVar {
 public:
  template <class Pred>
  void Wait(Mutex& m, Pred pred) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(m.native(), std::adopt_lock);
    cv_.wait(lk, pred);
    lk.release();
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(Mutex& m, std::chrono::time_point<Clock, Dur> t, Pred pred)
      REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(m.native(), std::adopt_lock);
    bool ok = cv_.wait_until(lk, t, pred);
    lk.release();
    return ok;
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace cvl
