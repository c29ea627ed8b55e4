/*
 * Repeats a task by chaining one-shot timers on the clock: Start arms the first, and fire runs the
 * task outside the lock, then arms the next unless Stop came in between. Timers hold the state
 * weakly, so one that goes off after the ticker is gone does nothing.
 */
#include "system/ticker.h"

#include <utility>

namespace cvl::system {

Ticker::Ticker(Clock& clock, Duration period, Task task)
    : state_(std::make_shared<State>(clock, period, std::move(task))) {}

void Ticker::Start() {
  MutexLock l(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  state_->due = state_->clock.Monotonic() + state_->period;
  armLocked(state_);
}

void Ticker::Stop() {
  TimerId pending;
  {
    MutexLock l(state_->mu);
    state_->stopped = true;
    pending = std::exchange(state_->pending, 0);
  }
  if (pending != 0) state_->clock.Cancel(pending);
  MutexLock l(state_->mu);
  // A task stopping its own ticker must not wait here: running is cleared only after the task
  // returns.
  if (state_->running && state_->runner != std::this_thread::get_id()) {
    state_->idle.Wait(state_->mu, [this]() NO_THREAD_SAFETY_ANALYSIS { return !state_->running; });
  }
}

void Ticker::armLocked(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  Duration delay = s->due - s->clock.Monotonic();
  s->pending = s->clock.Schedule(delay, [weak] {
    if (auto st = weak.lock()) fire(st);
  });
}

void Ticker::fire(const std::shared_ptr<State>& s) {
  {
    MutexLock l(s->mu);
    if (s->stopped) return;
    s->pending = 0;
    s->running = true;
    s->runner = std::this_thread::get_id();
  }
  s->task();
  MutexLock l(s->mu);
  s->running = false;
  s->runner = std::thread::id();
  s->idle.NotifyAll();
  if (s->stopped) return;
  // Keep to the original beat; ticks missed while the task ran are skipped.
  MonoTime now = s->clock.Monotonic();
  // With due 100 and period 10, a task ending at 125 moves due to 130.
  do {
    s->due += s->period;
  } while (s->due <= now);
  armLocked(s);
}

}  // namespace cvl::system
