#pragma once
// A repeating task on the injected clock: the first run one period after Start,
// then one each period. Runs that fall due while the task is still busy are dropped,
// not queued. Stopping never waits for a run in progress, so a task may stop its own
// ticker and a lock holder may stop one whose task waits for that lock.
#include <memory>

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
  // After Stop returns no run starts; one already running finishes.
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
    TimerId pending GUARDED_BY(mu) = 0;
    MonoTime due GUARDED_BY(mu){};
  };
  static void armLocked(const std::shared_ptr<State>& s) REQUIRES(s->mu);
  static void fire(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace cvl::system
