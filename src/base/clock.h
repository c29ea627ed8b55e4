#pragma once
// Time: the clock everything that waits or reads the time goes through, the real one
// and the one tests step by hand.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/executor.h"
#include "base/mutex.h"

namespace cvl {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
// Monotonic time as a duration since an arbitrary epoch, so the manual clock can
// start anywhere.
using MonoTime = std::chrono::nanoseconds;
using TimerId = std::uint64_t;

using namespace std::chrono_literals;

// A signal that ends a sleep early: raised once, it stays raised. One thread sleeps on
// it at a time (Clock::SleepUntil); any thread may raise it.
class Wakeup {
 public:
  Wakeup() : state_(std::make_shared<State>()) {}
  void Raise();
  bool IsRaised();

 private:
  friend class Clock;
  friend class SystemClock;
  struct State {
    Mutex mu;
    CondVar cv;
    bool raised GUARDED_BY(mu) = false;
    bool due GUARDED_BY(mu) = false;  // the sleep's deadline came (clocks that schedule it)
  };
  // Shared with the task a clock may schedule for the deadline, which can outlive a sleep
  // that the signal ended.
  std::shared_ptr<State> state_;
};

// Wall time, monotonic time and delayed tasks. Everything that waits or reads the
// time goes through one of these, so tests can step time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Runs `task` once after `delay` on a background thread (or when a manual clock
  // is advanced past it). The id cancels it. Tasks of the real clock may run at the
  // same time as each other; a task may block without delaying the others.
  virtual TimerId Schedule(Duration delay, Task task) = 0;
  // A cancelled task never starts; one already running finishes.
  virtual void Cancel(TimerId id) = 0;
  // Blocks the calling thread until Monotonic() reaches `deadline` (true) or `wakeup` is
  // raised (false; also when both happen at once). For loops that keep a rate on a
  // thread of their own: the system clock sleeps without scheduling anything, so a
  // sleep costs no allocation; other clocks schedule a task for the deadline.
  virtual bool SleepUntil(MonoTime deadline, Wakeup& wakeup);
};

// The real clock: system time, steady time and one thread that only keeps the time.
// Due tasks run on a growing pool of workers, never on the clock's thread, so an
// action that waits (for the UI thread, for a round trip to the display server)
// delays neither the clock nor any other timer.
class SystemClock final : public Clock {
 public:
  static constexpr size_t kMaxTaskThreads = 16;
  SystemClock();
  ~SystemClock() override;
  SysTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  TimerId Schedule(Duration delay, Task task) override;
  void Cancel(TimerId id) override;
  bool SleepUntil(MonoTime deadline, Wakeup& wakeup) override;

 private:
  void Loop();
  Mutex mu_;
  CondVar cv_;
  std::multimap<std::chrono::steady_clock::time_point, TimerId> queue_ GUARDED_BY(mu_);
  std::map<TimerId, Task> tasks_ GUARDED_BY(mu_);
  TimerId next_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
  // Last, so it goes first: its tasks may still schedule on the clock while it ends.
  GrowingThreadPool runner_{kMaxTaskThreads};
};

// A clock that moves only when told. Advance runs every task that falls due, in
// order of due time, on the calling thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));
  SysTime Now() override;
  MonoTime Monotonic() override;
  TimerId Schedule(Duration delay, Task task) override;
  void Cancel(TimerId id) override;

  void Advance(Duration d);
  // Number of scheduled tasks not yet run or cancelled.
  size_t PendingCount();
  // Blocks until at least `count` tasks are scheduled and not yet run or cancelled: a
  // test waits here for a thread of its own to go to sleep on the clock. False when
  // that did not happen within `patience` of real time.
  bool AwaitPending(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(30));

 private:
  Mutex mu_;
  CondVar scheduled_;
  SysTime wall_ GUARDED_BY(mu_);
  MonoTime mono_ GUARDED_BY(mu_){std::chrono::hours(1)};
  std::multimap<MonoTime, TimerId> queue_ GUARDED_BY(mu_);
  std::map<TimerId, Task> tasks_ GUARDED_BY(mu_);
  TimerId next_ GUARDED_BY(mu_) = 1;
};

}  // namespace cvl
