#pragma once
// The session's lock state in memory: tests lock and unlock it.
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "host/lock_state.h"

namespace cvl::host::memory {

class MemoryLockState final : public LockState {
 public:
  // Change listeners run on tasks of `tasks`.
  explicit MemoryLockState(Executor& tasks) : tasks_(tasks) {}

  Status Available() override;
  bool IsLocked() override;
  void OnChange(std::function<void()> listener) override;

  // --- scripting ---
  // The desktop says nothing about locking (empty: it does again). Unavailable, the
  // session is never locked.
  void SetUnavailable(std::string reason);
  // The user locks or unlocks the session; listeners hear of a change only.
  void SetLocked(bool locked);

 private:
  Executor& tasks_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  bool locked_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> listeners_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::memory
