#pragma once
// The start gate: closed while start-up creates the windows and services, open for
// good afterwards. Work that needs them either blocks on it or leaves a continuation
// that runs once it opens.
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace cvl::app {

class StartGate {
 public:
  explicit StartGate(Executor& tasks) : tasks_(tasks) {}

  // Opens the gate; only the first call does anything. Continuations left while it
  // was closed are posted, each on a task of its own, in the order they came.
  void Open() EXCLUDES(mu_);
  // Never blocks.
  bool IsOpen() EXCLUDES(mu_);
  // Blocks until the gate is open.
  void Wait() EXCLUDES(mu_);
  // Runs `task` at once when the gate is open, else once it opens. Unlike Wait this
  // holds no thread, so callbacks that arrive during start-up cannot starve the pool
  // that start-up itself runs on.
  void WhenOpen(Task task) EXCLUDES(mu_);

 private:
  Executor& tasks_;
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<Task> waiting_ GUARDED_BY(mu_);
};

}  // namespace cvl::app
