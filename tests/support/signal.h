#pragma once
// A flag that one thread raises and others wait for, with a bound on the wait. Tests
// that show an operation waiting for another thread use the bound only to decide that
// the operation did not return early: a wait that ends by the flag never depends on it.
#include <chrono>

#include "base/mutex.h"

namespace cvl::testing {

// Long enough for an operation that does not wait to have returned many times over.
inline constexpr std::chrono::milliseconds kWouldHaveReturned{200};
// Only reached when something is broken.
inline constexpr std::chrono::seconds kForever{20};

class Signal {
 public:
  void Raise() {
    MutexLock l(mu_);
    raised_ = true;
    cv_.NotifyAll();
  }
  bool Raised() {
    MutexLock l(mu_);
    return raised_;
  }
  // Waits until raised or until `limit` has passed; whether it was raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) {
    MutexLock l(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + limit,
                         [this]() NO_THREAD_SAFETY_ANALYSIS { return raised_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace cvl::testing
