#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace cvl {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
// Monotonic time as a duration since an arbitrary epoch, so the manual clock can
// start anywhere.
using MonoTime = std::chrono::nanoseconds;
using Task = std::function<void()>;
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

// Runs tasks in the background.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(Task task) = 0;
};

// A one-shot timer with identity: starting it again supersedes the earlier run,
// and neither a superseded nor a stopped run ever calls its action.
//
// Runs of one timer never overlap: a run that falls due while the previous action is
// still busy follows right after it, on the same thread. Stop (and the destructor)
// waits for an action in progress unless it is called from inside that action, so an
// owner that stops its timer first may then free whatever the action uses. Never stop
// a timer while holding a lock that its action takes.
class Timer {
 public:
  explicit Timer(Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start(Duration delay, Task action);
  // After Stop returns, no action of this timer runs or starts (but the caller's own).
  void Stop();
  // Armed and not yet run.
  bool IsPending();

 private:
  struct State {
    Mutex mu;
    CondVar idle;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    TimerId pending GUARDED_BY(mu) = 0;
    bool armed GUARDED_BY(mu) = false;
    bool running GUARDED_BY(mu) = false;
    std::thread::id runner GUARDED_BY(mu);
    Task next GUARDED_BY(mu);  // fell due while the previous action ran
  };
  static void fire(const std::shared_ptr<State>& st, std::uint64_t generation, Task action);

  Clock& clock_;
  std::shared_ptr<State> state_;
};

// Worker threads that grow with demand: a posted task starts at once on an idle
// thread, or on a new one while fewer than `max_threads` exist, so a task that blocks
// does not hold up the next one. Threads stay for reuse. Tasks still queued when the
// pool is destroyed are dropped; running ones finish first.
class GrowingThreadPool final : public Executor {
 public:
  explicit GrowingThreadPool(size_t max_threads);
  ~GrowingThreadPool() override;
  void Post(Task task) override;
  size_t ThreadCount();

 private:
  void Loop();
  const size_t max_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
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

// A fixed pool of worker threads.
class ThreadPool final : public Executor {
 public:
  // `name`: the workers' name for the system's tools.
  explicit ThreadPool(int threads, const char* name = "cvl-pool");
  ~ThreadPool() override;
  void Post(Task task) override;

 private:
  void Loop();
  Mutex mu_;
  CondVar cv_;
  std::vector<Task> queue_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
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

// An executor that only queues; tests run what was posted when they choose.
class ManualExecutor final : public Executor {
 public:
  void Post(Task task) override;
  // Runs queued tasks, including ones they post, until none is left. Returns how many ran.
  size_t Drain();
  size_t QueuedCount();

 private:
  Mutex mu_;
  std::vector<Task> queue_ GUARDED_BY(mu_);
};

// Runs a posted task at once on the caller's thread.
class InlineExecutor final : public Executor {
 public:
  void Post(Task task) override { task(); }
};

}  // namespace cvl
