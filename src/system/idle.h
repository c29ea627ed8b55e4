#pragma once
// How long the user has left keyboard and mouse alone, and a call each time the user
// becomes away.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "host/host.h"
#include "system/ticker.h"

namespace cvl::system {

inline constexpr Duration kIdlePoll = std::chrono::seconds(30);
inline constexpr Duration kAwayAfter = std::chrono::seconds(600);

// Milliseconds between two readings of a 32-bit millisecond tick counter, right even
// when the counter wrapped between them (it does every 49.7 days).
inline Duration TickSpan(std::uint32_t now, std::uint32_t then) {
  return std::chrono::milliseconds(static_cast<std::uint32_t>(now - then));
}

class IdleClock {
 public:
  IdleClock(host::Desktop& desktop, Clock& clock, Logger& log, std::function<void()> onAway);
  ~IdleClock();

  // Starts sampling every kIdlePoll; the first sample comes one period after the call.
  void Start();
  // Time since the last user input. May be called from any task.
  Result<Duration> IdleFor();
  // Whether the last successful sample found the user away.
  bool isAway();

 private:
  struct State {
    State(host::Desktop& d, Logger& l, std::function<void()> f)
        : desktop(d), log(l), onAway(std::move(f)) {}
    host::Desktop& desktop;
    Logger& log;
    std::function<void()> onAway;
    Mutex mu;
    bool isAway GUARDED_BY(mu) = false;
    // The text of the last failed read, empty after a good one: a read that keeps
    // failing (an X server without the screen-saver extension, as XWayland is) is
    // logged once, not every 30 s for the life of the process.
    std::string lastError GUARDED_BY(mu);
  };
  static void sample(State& s);

  std::shared_ptr<State> state_;
  Ticker ticker_;
};

}  // namespace cvl::system
