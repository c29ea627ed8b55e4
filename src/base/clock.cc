#include "base/clock.h"

namespace cvl {

void Timer::Start(Duration delay, Task action) {
  std::uint64_t gen;
  TimerId old;
  {
    MutexLock l(state_->mu);
    gen = ++state_->generation;
    old = state_->pending;
    state_->armed = true;
  }
  if (old) clock_.Cancel(old);
  std::weak_ptr<State> weak = state_;
  TimerId id = clock_.Schedule(delay, [weak, gen, action = std::move(action)] {
    auto st = weak.lock();
    if (!st) return;
    {
      MutexLock l(st->mu);
      if (st->generation != gen || !st->armed) return;
      st->armed = false;
      st->pending = 0;
    }
    action();
  });
  MutexLock l(state_->mu);
  if (state_->generation == gen && state_->armed) state_->pending = id;
}

void Timer::Stop() {
  TimerId old;
  {
    MutexLock l(state_->mu);
    ++state_->generation;
    state_->armed = false;
    old = state_->pending;
    state_->pending = 0;
  }
  if (old) clock_.Cancel(old);
}

bool Timer::IsPending() {
  MutexLock l(state_->mu);
  return state_->armed;
}

SystemClock::SystemClock() { thread_ = std::thread([this] { Loop(); }); }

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
    t();
    mu_.lock();
  }
}

ThreadPool::ThreadPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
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
    cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || head_ < queue_.size(); });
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
