#pragma once
// Tells whether a full-screen program, a presentation or a game is in front, and which
// monitor it fills, so that the floating ball can step aside. Where the desktop reports
// changes of the windows on screen, it looks only after such a change; elsewhere it
// samples once a second.
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "host/host.h"
#include "system/ticker.h"

namespace cvl::system {

inline constexpr Duration kFullscreenPoll = std::chrono::seconds(1);
// How long after a reported change the watcher looks: a window that goes full screen
// changes its state, size and stacking in one burst, which one look covers.
inline constexpr Duration kFullscreenSettle = std::chrono::milliseconds(100);

struct FullscreenReport {
  // A window of another process covers a whole monitor.
  bool is_screen_filled = false;
  // That monitor's full rectangle (not its work area), physical pixels; zero when not filled.
  Rect filled_screen;
  // The platform reports an exclusive full-screen program or presentation mode.
  bool is_exclusive = false;
  // The platform reports the busy state.
  bool is_busy = false;
  bool operator==(const FullscreenReport&) const = default;
};

class FullscreenWatcher {
 public:
  // `onChange` runs on the sampling task with each report that differs from the last
  // one; its owner takes its own lock there.
  FullscreenWatcher(host::Application& app, Clock& clock, Logger& log,
                    std::function<void(const FullscreenReport&)> onChange);
  ~FullscreenWatcher();

  // The first sample comes kFullscreenPoll after the call. Then it samples every
  // kFullscreenPoll, or, where the desktop reports changes, kFullscreenSettle after
  // each burst of them and never while nothing changes.
  void Start();

  // One reading. An error leaves nothing to report.
  Result<FullscreenReport> sample();
  // The rectangle of the monitor that a program covers, if any. A window of this
  // process in front never counts: the shell's own popups must not hide the ball.
  Result<std::optional<Rect>> foregroundFilledScreen();
  // Logs a sampling error once per distinct text; a success (null) clears the memory.
  void logChangedError(const Error* error);
  FullscreenReport last();

 private:
  struct State {
    State(host::Application& a, Clock& c, Logger& l, std::function<void(const FullscreenReport&)> f)
        : app(a), log(l), onChange(std::move(f)), look(c) {}
    host::Application& app;
    Logger& log;
    const std::function<void(const FullscreenReport&)> onChange;
    Mutex mu;
    FullscreenReport last GUARDED_BY(mu);
    std::string lastError GUARDED_BY(mu);
    // The next look where the desktop reports changes. Armed only under mu and never
    // after `stopped`, so nothing looks once the watcher is gone.
    Timer look;
    bool started GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
  };
  static Result<std::optional<Rect>> filledScreen(State& s);
  static Result<FullscreenReport> sampleOf(State& s);
  static void logChangedErrorOf(State& s, const Error* error);
  static void tick(State& s);
  // The desktop reported a change: one look after the burst.
  static void changed(const std::shared_ptr<State>& s);
  static void lookLocked(const std::shared_ptr<State>& s, Duration delay) REQUIRES(s->mu);

  std::shared_ptr<State> state_;
  Ticker ticker_;
};

}  // namespace cvl::system
