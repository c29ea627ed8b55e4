#pragma once
// Where the pointer is, also when it is over other programs' windows. One poll task
// serves every subscriber at the fastest rate any of them asks for. Where the desktop
// tells of pointer motion, the poll slows down while the pointer rests and picks up
// its pace again on the next motion, so a still pointer costs next to nothing. There,
// too, a sample reads the pointer only when the desktop told of motion since the last
// read, or a second has passed: a pace held for a moving window (the cat walking under
// a still pointer) costs no round trip to the display per sample.
#include <atomic>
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

// How long the pointer must stay put before the poll slows down, and how often it
// still looks while the pointer rests or no motion was reported: a warp of the
// pointer, which the desktop may not report as motion, shows within that time.
inline constexpr Duration kPointerStillAfter = std::chrono::seconds(1);
inline constexpr Duration kPointerRestPoll = std::chrono::seconds(1);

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

  // Keeps the full pace until `until` even while the pointer rests, for a subscriber
  // whose answer for a still pointer changes with time (a delay that runs out). Cheap
  // enough to call on every sample; any task.
  void HoldPace(MonoTime until);

  // Whether the poll runs at its slow pace now (the pointer rests).
  bool IsResting() const { return state_->resting.load(); }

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
    bool motionReported = false;                  // set once, before any poll
    std::optional<Point> last GUARDED_BY(mu);     // the previous sample
    MonoTime lastRead GUARDED_BY(mu){};           // when the desktop was last asked
    MonoTime lastChange GUARDED_BY(mu){};         // when the pointer last moved
    MonoTime holdUntil GUARDED_BY(mu){};
    std::atomic<bool> resting{false};  // written under mu; read without it
    std::atomic<bool> waking{false};   // a return to the full pace is on its way
    std::atomic<bool> moved{true};     // motion reported since the last read
  };
  // Returns the replaced poll, for the caller to stop once it has released the lock:
  // stopping waits for a poll in progress, which takes the lock.
  [[nodiscard]] static std::unique_ptr<Ticker> restartLocked(const std::shared_ptr<State>& s)
      REQUIRES(s->mu);
  [[nodiscard]] static std::unique_ptr<Ticker> restartLocked(const std::shared_ptr<State>& s,
                                                             bool rest) REQUIRES(s->mu);
  static void poll(const std::shared_ptr<State>& s);
  // Back to the full pace, from a task of the clock's: the caller (a motion report on
  // the UI thread) must not wait for a slow sample in progress.
  static void wake(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace cvl::system
