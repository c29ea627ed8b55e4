/*
 * Implements the wakeup signal, the real clock and the hand-stepped clock. Both clocks pair a
 * queue of due times with a map of tasks by id: Schedule fills both, Cancel erases the task alone,
 * and a queue entry whose task is gone is skipped when it comes up. A due task is moved out and
 * the mutex released before it is run or posted, so it can call back into the clock.
 */
#include "base/clock.h"

#include <utility>

#include "base/thread_hints.h"

namespace cvl {

void Wakeup::Raise() {
  {
    MutexLock l(state_->mu);
    state_->raised = true;
  }
  state_->cv.NotifyAll();
}

bool Wakeup::IsRaised() {
  MutexLock l(state_->mu);
  return state_->raised;
}

// Turns the deadline into a scheduled task that sets `due`, then waits for that or the signal.
// With a manual clock 10 ms short of the deadline, Advance(10ms) runs the task and the sleep
// returns true.
bool Clock::SleepUntil(MonoTime deadline, Wakeup& wakeup) {
  std::shared_ptr<Wakeup::State> st = wakeup.state_;
  {
    MutexLock l(st->mu);
    if (st->raised) return false;
    // Clears the mark of an earlier sleep on this wakeup, which would otherwise end this one at
    // once.
    st->due = false;
  }
  Duration left = deadline - Monotonic();
  if (left <= Duration::zero()) {
    MutexLock l(st->mu);
    // Looks again because the signal may have been raised since the first check, and the signal
    // wins.
    return !st->raised;
  }
  TimerId id = Schedule(left, [st] {
    {
      MutexLock l(st->mu);
      st->due = true;
    }
    st->cv.NotifyAll();
  });
  bool reached;
  {
    MutexLock l(st->mu);
    st->cv.Wait(st->mu, [&st]() NO_THREAD_SAFETY_ANALYSIS { return st->raised || st->due; });
    reached = !st->raised;
  }
  Cancel(id);
  return reached;
}

SystemClock::SystemClock() {
  // Started in the constructor's body because Loop uses `runner_`, which is declared after
  // `thread_` and must exist first.
  thread_ = std::thread([this] {
    NameThisThread("cvl-clock");
    Loop();
  });
}

SystemClock::~SystemClock() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  // Joining here ensures that Loop no longer posts to `runner_` when the members are destroyed.
  thread_.join();
}

TimerId SystemClock::Schedule(Duration delay, Task task) {
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  TimerId id;
  {
    MutexLock l(mu_);
    id = next_++;
    queue_.emplace(due, id);
    tasks_.emplace(id, std::move(task));
  }
  // Wakes Loop, which may be waiting for a later due time than the new one.
  cv_.NotifyAll();
  return id;
}

void SystemClock::Cancel(TimerId id) {
  MutexLock l(mu_);
  tasks_.erase(id);
}

bool SystemClock::SleepUntil(MonoTime deadline, Wakeup& wakeup) {
  using Steady = std::chrono::steady_clock;
  // Monotonic() counts from the steady clock's epoch, so the deadline converts directly to a time
  // point.
  Steady::time_point at{std::chrono::duration_cast<Steady::duration>(deadline)};
  Wakeup::State& st = *wakeup.state_;
  MutexLock l(st.mu);
  // A deadline already past (a late frame) needs no trip through the kernel's timers.
  if (!st.raised && Steady::now() < at) {
    st.cv.WaitUntil(st.mu, at, [&st]() NO_THREAD_SAFETY_ANALYSIS { return st.raised; });
  }
  return !st.raised;
}

void SystemClock::Loop() {
  MutexLock l(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
      continue;
    }
    auto due = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Also wakes for an earlier entry: while it waits for a task due in 10 s, one scheduled for
      // 2 s ends the wait, and the next pass takes up the new front.
      cv_.WaitUntil(mu_, due, [this, due]() NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || queue_.empty() || queue_.begin()->first < due;
      });
      continue;
    }
    TimerId id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    Task t = std::move(it->second);
    tasks_.erase(it);
    mu_.unlock();
    runner_.Post(std::move(t));
    mu_.lock();
  }
}

ManualClock::ManualClock(SysTime start) : wall_(start) {}

SysTime ManualClock::Now() {
  MutexLock l(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() {
  MutexLock l(mu_);
  return mono_;
}

TimerId ManualClock::Schedule(Duration delay, Task task) {
  MutexLock l(mu_);
  TimerId id = next_++;
  // A negative delay counts as zero, so an entry never lies before the present and Advance does
  // not step back to reach it. Entries with equal times keep their scheduling order.
  queue_.emplace(mono_ + (delay < Duration::zero() ? Duration::zero() : delay), id);
  tasks_.emplace(id, std::move(task));
  scheduled_.NotifyAll();
  return id;
}

void ManualClock::Cancel(TimerId id) {
  MutexLock l(mu_);
  tasks_.erase(id);
}

// Looks at the queue afresh after each task, so tasks scheduled along the way also run if they
// fall within the target. A task that reschedules itself every 10 ms runs at 10 and 20 under
// Advance(25ms), and the clock then moves on to 25.
void ManualClock::Advance(Duration d) {
  mu_.lock();
  MonoTime target = mono_ + d;
  for (;;) {
    auto it = queue_.begin();
    if (it == queue_.end() || it->first > target) break;
    // Time moves to each task's due time before it runs, so it sees the clock it expects.
    wall_ += it->first - mono_;
    mono_ = it->first;
    TimerId id = it->second;
    queue_.erase(it);
    auto t = tasks_.find(id);
    if (t == tasks_.end()) continue;
    Task task = std::move(t->second);
    tasks_.erase(t);
    mu_.unlock();
    task();
    mu_.lock();
  }
  wall_ += target - mono_;
  mono_ = target;
  mu_.unlock();
}

bool ManualClock::AwaitPending(size_t count, std::chrono::milliseconds patience) {
  MutexLock l(mu_);
  // Patience is measured on the steady clock, since this clock's own time stands still during the
  // wait.
  return scheduled_.WaitUntil(mu_, std::chrono::steady_clock::now() + patience,
                              [this, count]()
                                  NO_THREAD_SAFETY_ANALYSIS { return tasks_.size() >= count; });
}

size_t ManualClock::PendingCount() {
  MutexLock l(mu_);
  return tasks_.size();
}

}  // namespace cvl
