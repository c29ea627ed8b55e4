#pragma once
// Where tasks run: the executor interface, the thread pools and the executors tests
// drive by hand.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace cvl {

using Task = std::function<void()>;

// Runs tasks in the background.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(Task task) = 0;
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

// Tasks that hold their owner: one queued after Close does nothing, and Close waits for
// the ones already running, so an owner that closes this first may then free whatever
// the tasks use.
class GuardedExecutor final : public Executor {
 public:
  explicit GuardedExecutor(Executor& inner) : inner_(inner), life_(std::make_shared<Life>()) {}
  void Post(Task task) override;
  void Close();

 private:
  struct Life {
    Mutex mu;
    CondVar cv;
    bool alive GUARDED_BY(mu) = true;
    int running GUARDED_BY(mu) = 0;
  };
  Executor& inner_;
  std::shared_ptr<Life> life_;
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
