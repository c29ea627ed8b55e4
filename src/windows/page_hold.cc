/*
 * Puts page loads behind a one-way latch: callbacks gather under the mutex until the first
 * Release, and later ones run directly on their caller's thread.
 */
#include "windows/page_hold.h"

#include <utility>

namespace cvl::windows {

void PageHold::Load(std::function<void()> load) {
  {
    MutexLock l(mu_);
    if (!released_) {
      waiting_.push_back(std::move(load));
      return;
    }
  }
  load();
}

void PageHold::Release() {
  std::vector<std::function<void()>> loads;
  {
    MutexLock l(mu_);
    if (released_) return;
    // Set in the same locked section that takes the queue, so a concurrent Load either joins this
    // batch or sees the flag; none is left stranded.
    released_ = true;
    loads = std::move(waiting_);
    waiting_.clear();
  }
  // Outside the lock: a load may start timers and take the window's own locks.
  for (auto& load : loads) load();
}

bool PageHold::IsReleased() {
  MutexLock l(mu_);
  return released_;
}

void LoadWhenReleased(PageHold* hold, const std::shared_ptr<host::Window>& window,
                      std::function<void()> then) {
  if (hold == nullptr) {
    if (then) then();
    return;
  }
  // The weak pointer keeps a waiting load from extending the window's life; if the window is gone,
  // `then` is skipped too.
  hold->Load([w = std::weak_ptr<host::Window>(window), then = std::move(then)] {
    auto live = w.lock();
    if (!live) return;
    live->LoadHeldPage();
    if (then) then();
  });
}

}  // namespace cvl::windows
