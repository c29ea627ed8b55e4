/*
 * Runs posted tasks on worker threads, or on whichever thread drains the queue by hand. In the
 * pools, Post appends under the mutex and wakes one worker, and Loop lets go of the mutex while a
 * task runs, so tasks may post more. The guarded executor wraps each task in a check of a shared
 * record, which Close uses to turn later tasks away.
 */
#include "base/executor.h"

#include <utility>

#include "base/thread_hints.h"

namespace cvl {

GrowingThreadPool::GrowingThreadPool(size_t max_threads)
    : max_(max_threads < 1 ? 1 : max_threads) {}

GrowingThreadPool::~GrowingThreadPool() {
  // Outside the locked block, so dropped tasks are destroyed only after the mutex is released and
  // the workers are joined.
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
    // The destructor empties threads_ while busy_ may still count running tasks, so the
    // subtraction below could wrap.
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Every idle worker takes one queued task; more tasks than idle workers need a new one.
    size_t idle = threads_.size() - busy_;
    // With 2 threads, 1 of them busy, one queued task waits for the idle thread; a second makes 2
    // > 1 and starts another.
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
  // Workers return only on an empty queue, so the joins also wait for tasks still queued.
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

void GuardedExecutor::Post(Task task) {
  // Sharing life_ lets a queued task check it even after the executor is gone.
  inner_.Post([life = life_, task = std::move(task)] {
    {
      MutexLock l(life->mu);
      if (!life->alive) return;
      ++life->running;
    }
    task();
    {
      MutexLock l(life->mu);
      --life->running;
    }
    life->cv.NotifyAll();
  });
}

void GuardedExecutor::Close() {
  MutexLock l(life_->mu);
  // Cleared before the wait, so running can only fall from here; a task that closes its own
  // executor would wait for itself.
  life_->alive = false;
  life_->cv.Wait(life_->mu, [this]() NO_THREAD_SAFETY_ANALYSIS { return life_->running == 0; });
}

void ManualExecutor::Post(Task task) {
  MutexLock l(mu_);
  queue_.push_back(std::move(task));
}

size_t ManualExecutor::Drain() {
  size_t ran = 0;
  for (;;) {
    // Swapping the queue out lets tasks post while they run; the next round picks those up.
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
