#pragma once
// A repeating task on the injected clock: the first run one period after Start,
// then one each period. Runs that fall due while the task is still busy are dropped,
// not queued. Stopping waits for a run in progress unless the task itself stops its
// ticker, so an owner that stops the ticker first may then free what the task uses.
// Never stop a ticker while holding a lock that its task takes.
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace cvl::system {

class Ticker {
 public:
  Ticker(Clock& clock, Duration period, Task task);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Start();
  // After Stop returns no run is in progress (but the caller's own) and none starts.
  void Stop();

 private:
  struct State {
    State(Clock& c, Duration p, Task t) : clock(c), period(p), task(std::move(t)) {}
    Clock& clock;
    const Duration period;
    const Task task;
    Mutex mu;
    bool started GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
    bool running GUARDED_BY(mu) = false;
    std::thread::id runner GUARDED_BY(mu);
    CondVar idle;
    TimerId pending GUARDED_BY(mu) = 0;
    MonoTime due GUARDED_BY(mu){};
  };
  static void armLocked(const std::shared_ptr<State>& s) REQUIRES(s->mu);
  static void fire(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace cvl::system
