#pragma once
// Samples once a second whether a full-screen program, a presentation or a game is in
// front, and which monitor it fills, so that the floating ball can step aside.
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "host/host.h"
#include "system/ticker.h"

namespace cvl::system {

inline constexpr Duration kFullscreenPoll = std::chrono::seconds(1);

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

  // Samples every kFullscreenPoll; the first sample comes one period after the call.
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
    State(host::Application& a, Logger& l, std::function<void(const FullscreenReport&)> f)
        : app(a), log(l), onChange(std::move(f)) {}
    host::Application& app;
    Logger& log;
    const std::function<void(const FullscreenReport&)> onChange;
    Mutex mu;
    FullscreenReport last GUARDED_BY(mu);
    std::string lastError GUARDED_BY(mu);
  };
  static Result<std::optional<Rect>> filledScreen(State& s);
  static Result<FullscreenReport> sampleOf(State& s);
  static void logChangedErrorOf(State& s, const Error* error);
  static void tick(State& s);

  std::shared_ptr<State> state_;
  Ticker ticker_;
};

}  // namespace cvl::system
