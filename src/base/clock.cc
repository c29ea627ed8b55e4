#include "base/clock.h"

#include <utility>

#include "base/thread_hints.h"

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
  if (state_->running && state_->runner != std::this_thread::get_id()) {
    state_->idle.Wait(state_->mu, [this]() NO_THREAD_SAFETY_ANALYSIS { return !state_->running; });
  }
}

bool Timer::IsPending() {
  MutexLock l(state_->mu);
  return state_->armed || state_->next != nullptr;
}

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

bool Clock::SleepUntil(MonoTime deadline, Wakeup& wakeup) {
  std::shared_ptr<Wakeup::State> st = wakeup.state_;
  {
    MutexLock l(st->mu);
    if (st->raised) return false;
    st->due = false;
  }
  Duration left = deadline - Monotonic();
  if (left <= Duration::zero()) {
    MutexLock l(st->mu);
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

GrowingThreadPool::GrowingThreadPool(size_t max_threads)
    : max_(max_threads < 1 ? 1 : max_threads) {}

GrowingThreadPool::~GrowingThreadPool() {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) t.join();
}

void GrowingThreadPool::Post(Task task) {
  {
    MutexLock l(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Every idle worker takes one queued task; more tasks than idle workers need a new one.
    size_t idle = threads_.size() - busy_;
    if (queue_.size() > idle && threads_.size() < max_) {
      threads_.emplace_back([this] {
        NameThisThread("cvl-timers");
        Loop();
      });
    }
  }
  cv_.NotifyOne();
}

size_t GrowingThreadPool::ThreadCount() {
  MutexLock l(mu_);
  return threads_.size();
}

void GrowingThreadPool::Loop() {
  MutexLock l(mu_);
  for (;;) {
    cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task t = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    mu_.unlock();
    t();
    t = nullptr;
    mu_.lock();
    --busy_;
  }
}

SystemClock::SystemClock() {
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
  cv_.NotifyAll();
  return id;
}

void SystemClock::Cancel(TimerId id) {
  MutexLock l(mu_);
  tasks_.erase(id);
}

bool SystemClock::SleepUntil(MonoTime deadline, Wakeup& wakeup) {
  using Steady = std::chrono::steady_clock;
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

ThreadPool::ThreadPool(int threads, const char* name) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      NameThisThread(name);
      Loop();
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

void ThreadPool::Post(Task task) {
  {
    MutexLock l(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.NotifyOne();
}

void ThreadPool::Loop() {
  MutexLock l(mu_);
  for (;;) {
    cv_.Wait(mu_,
             [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || head_ < queue_.size(); });
    if (head_ >= queue_.size()) return;  // stopping with nothing left
    Task t = std::move(queue_[head_++]);
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    mu_.unlock();
    t();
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
  queue_.emplace(mono_ + (delay < Duration::zero() ? Duration::zero() : delay), id);
  tasks_.emplace(id, std::move(task));
  scheduled_.NotifyAll();
  return id;
}

void ManualClock::Cancel(TimerId id) {
  MutexLock l(mu_);
  tasks_.erase(id);
}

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
  return scheduled_.WaitUntil(mu_, std::chrono::steady_clock::now() + patience,
                              [this, count]()
                                  NO_THREAD_SAFETY_ANALYSIS { return tasks_.size() >= count; });
}

size_t ManualClock::PendingCount() {
  MutexLock l(mu_);
  return tasks_.size();
}

void ManualExecutor::Post(Task task) {
  MutexLock l(mu_);
  queue_.push_back(std::move(task));
}

size_t ManualExecutor::Drain() {
  size_t ran = 0;
  for (;;) {
    std::vector<Task> batch;
    {
      MutexLock l(mu_);
      batch.swap(queue_);
    }
    if (batch.empty()) return ran;
    for (auto& t : batch) {
      t();
      ++ran;
    }
  }
}

size_t ManualExecutor::QueuedCount() {
  MutexLock l(mu_);
  return queue_.size();
}

}  // namespace cvl
