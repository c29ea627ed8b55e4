#pragma once
// The demo server's workers: a fixed number of threads and a bounded queue of accepted
// connections. When the queue is full, the accepting thread serves the connection
// itself and accepts nothing meanwhile, so a flood of connections waits in the
// kernel's backlog (or is refused there) instead of growing the server's memory.
#include <httplib.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cvl::demo {

class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!stopping_ && queue_.size() < max_queued_) {
        queue_.push_back(std::move(fn));
        ready_.NotifyOne();
        return;
      }
    }
    fn();
  }

  void shutdown() override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      ready_.NotifyAll();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void loop() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        ready_.Wait(mu_,
                    [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
        // Connections already accepted are still served, so none is left open.
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  const size_t max_queued_;
  Mutex mu_;
  CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace cvl::demo
