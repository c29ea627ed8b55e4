/*
 * Runs one action after a delay and lets a later Start or Stop call it off, even when the clock's
 * callback is already on its way. Both raise the generation, and fire goes on only if its own
 * number is still current. The shared state sits under one mutex, which is not held while an
 * action runs.
 */
#include "base/timer.h"

#include <utility>

namespace cvl {

void Timer::Start(Duration delay, Task action) {
  std::uint64_t gen;
  TimerId old;
  Task superseded;  // dropped outside the lock: its captures may run code when they go
  {
    MutexLock l(state_->mu);
    gen = ++state_->generation;
    old = std::exchange(state_->pending, 0);
    superseded = std::move(state_->next);
    state_->next = nullptr;
    state_->armed = true;
  }
  if (old) clock_.Cancel(old);
  std::weak_ptr<State> weak = state_;
  TimerId id = clock_.Schedule(delay, [weak, gen, action = std::move(action)]() mutable {
    if (auto st = weak.lock()) fire(st, gen, std::move(action));
  });
  MutexLock l(state_->mu);
  // The callback may have fired by now, or another Start or Stop may have come in; id is then
  // stale and must not be stored.
  if (state_->generation == gen && state_->armed) state_->pending = id;
}

void Timer::fire(const std::shared_ptr<State>& st, std::uint64_t generation, Task action) {
  {
    MutexLock l(st->mu);
    if (st->generation != generation || !st->armed) return;
    st->armed = false;
    st->pending = 0;
    if (st->running) {
      // The runner picks it up when its action returns.
      st->next = std::move(action);
      return;
    }
    st->running = true;
    st->runner = std::this_thread::get_id();
  }
  for (;;) {
    action();
    // Frees the captures while running is still set, so a Stop waiting on another thread returns
    // only after they are gone.
    action = nullptr;
    MutexLock l(st->mu);
    if (!st->next) {
      st->running = false;
      st->runner = std::thread::id();
      st->idle.NotifyAll();
      return;
    }
    action = std::move(st->next);
    st->next = nullptr;
  }
}

void Timer::Stop() {
  TimerId old;
  Task dropped;
  {
    MutexLock l(state_->mu);
    ++state_->generation;
    state_->armed = false;
    old = std::exchange(state_->pending, 0);
    dropped = std::move(state_->next);
    state_->next = nullptr;
  }
  if (old) clock_.Cancel(old);
  MutexLock l(state_->mu);
  // Called from inside the action, this wait would never end.
  if (state_->running && state_->runner != std::this_thread::get_id()) {
    state_->idle.Wait(state_->mu, [this]() NO_THREAD_SAFETY_ANALYSIS { return !state_->running; });
  }
}

bool Timer::IsPending() {
  MutexLock l(state_->mu);
  return state_->armed || state_->next != nullptr;
}

}  // namespace cvl
