#pragma once
// Where the pointer is, also when it is over other programs' windows. One poll task
// serves every subscriber at the fastest rate any of them asks for.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/mutex.h"
#include "host/host.h"
#include "system/ticker.h"

namespace cvl::system {

struct PointerSample {
  Point position;  // physical pixels of the virtual desktop
};

// The pointer position, or nothing when the platform cannot tell. No state; any task.
std::optional<Point> ReadPointer(host::Desktop& desktop);

class PointerWatcher {
 public:
  using Listener = std::function<void(const PointerSample&)>;

  PointerWatcher(host::Desktop& desktop, Clock& clock);
  ~PointerWatcher();
  PointerWatcher(const PointerWatcher&) = delete;
  PointerWatcher& operator=(const PointerWatcher&) = delete;

  // The listener gets every sample, at the fastest interval among all subscribers,
  // until the returned function is called (calling it again does nothing). Listeners
  // run one after another on the poll task, outside the watcher's lock, so they may
  // subscribe and unsubscribe; one may still get a sample right after its stop
  // returned. The interval must be greater than zero; one that is not never sets
  // the pace.
  std::function<void()> Watch(Duration interval, Listener listener);

 private:
  struct Subscriber {
    Duration interval;
    Listener listener;
  };
  struct State {
    State(host::Desktop& d, Clock& c) : desktop(d), clock(c) {}
    host::Desktop& desktop;
    Clock& clock;
    Mutex mu;
    std::optional<std::map<std::uint64_t, Subscriber>> subscribers GUARDED_BY(mu);
    std::uint64_t nextID GUARDED_BY(mu) = 0;
    std::unique_ptr<Ticker> poll GUARDED_BY(mu);  // absent while no task runs
  };
  // Returns the replaced poll, for the caller to stop once it has released the lock:
  // stopping waits for a poll in progress, which takes the lock.
  [[nodiscard]] static std::unique_ptr<Ticker> restartLocked(const std::shared_ptr<State>& s)
      REQUIRES(s->mu);
  static void poll(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace cvl::system
