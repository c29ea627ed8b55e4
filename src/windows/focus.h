#pragma once
// Where the foreground goes back to. The ball, the popups and the quick-entry window
// take the foreground for a moment; these operations remember the window the user
// worked in and hand the foreground back to it.
#include <atomic>
#include <memory>
#include <set>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/host.h"

namespace cvl::windows {

// How long a hidden popup's window needs to be gone before another window may take
// the foreground without the platform refusing it.
inline constexpr Duration kReturnFocusDelay = std::chrono::milliseconds(60);

// One per process, shared by every window controller; safe from any task.
class FocusTracker {
 public:
  FocusTracker(host::Application& app, Clock& clock, Logger& log);

  // The main window and every open extra window; a window leaves when it closes.
  void trackPageWindow(const std::shared_ptr<host::Window>& window);
  // A page window, or any existing window of another process.
  bool isWorkWindow(host::NativeHandle handle);
  // Starts following the foreground (queued to the UI thread). Only the first call does
  // anything.
  void trackForeground();
  void setQuickHandle(host::NativeHandle handle);

  // The window to give the foreground back to later: the foreground window when it
  // is a work window, else the last work window seen there (0 when none).
  host::NativeHandle foregroundBefore();
  bool isForeground(host::Window& window);
  // Gives the foreground back to `previous`, unless it is gone or the user has
  // already moved to another program.
  void returnFocus(host::NativeHandle previous);
  // Hides a popup; when it had the foreground and `shouldReturn`, the foreground goes
  // back to `previous` kReturnFocusDelay later, on the clock. `then` runs after that
  // (at once when nothing is returned), so a caller can continue where it would have
  // waited.
  void hideReturningFocus(host::Window& window, host::NativeHandle previous, bool shouldReturn,
                          Task then = nullptr);
  // Shows a popup on top without taking the foreground.
  void showWithoutActivating(host::Window& window);

  host::NativeHandle lastWork() const { return state_->lastWork.load(); }
  host::NativeHandle lastWorkOrQuick() const { return state_->lastWorkOrQuick.load(); }

 private:
  struct State {
    State(host::Application& a, Clock& c, Logger& l) : app(a), clock(c), log(l) {}
    host::Application& app;
    Clock& clock;
    Logger& log;
    Mutex mu;
    std::set<host::NativeHandle> pages GUARDED_BY(mu);
    std::atomic<host::NativeHandle> lastWork{0};
    std::atomic<host::NativeHandle> quickHandle{0};
    std::atomic<host::NativeHandle> lastWorkOrQuick{0};
    std::atomic<bool> tracking{false};
  };
  static bool isWorkWindowOf(State& s, host::NativeHandle handle);
  static void returnFocusOf(State& s, host::NativeHandle previous);
  static void onForeground(State& s, host::NativeHandle handle);

  std::shared_ptr<State> state_;
};

}  // namespace cvl::windows
