/*
 * Holds a locked flag and an unavailability text, and tells listeners of a flag change through
 * tasks.
 */
#include "host/memory/memory_lock_state.h"

namespace cvl::host::memory {

Status MemoryLockState::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

bool MemoryLockState::IsLocked() {
  MutexLock l(mu_);
  // The flag outlasts unavailability: lock, then set a reason, and this is false; clear the reason
  // and it is true again, with no listener told.
  return unavailable_.empty() && locked_;
}

void MemoryLockState::OnChange(std::function<void()> listener) {
  MutexLock l(mu_);
  listeners_.push_back(std::move(listener));
}

void MemoryLockState::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}

void MemoryLockState::SetLocked(bool locked) {
  std::vector<std::function<void()>> listeners;
  {
    MutexLock l(mu_);
    if (locked_ == locked) return;
    locked_ = locked;
    listeners = listeners_;
  }
  for (auto& f : listeners) tasks_.Post(f);
}

}  // namespace cvl::host::memory
