#include "windows/focus.h"

#include "system/foreground.h"

namespace cvl::windows {

FocusTracker::FocusTracker(host::Application& app, Clock& clock, Logger& log)
    : state_(std::make_shared<State>(app, clock, log)) {}

void FocusTracker::trackPageWindow(const std::shared_ptr<host::Window>& window) {
  host::NativeHandle handle = window->Handle();
  {
    MutexLock l(state_->mu);
    state_->pages.insert(handle);
  }
  std::weak_ptr<State> weak = state_;
  window->OnEvent(host::WindowEvent::Closing, [weak, handle] {
    if (auto s = weak.lock()) {
      MutexLock l(s->mu);
      s->pages.erase(handle);
    }
  });
}

bool FocusTracker::isWorkWindow(host::NativeHandle handle) {
  return isWorkWindowOf(*state_, handle);
}

bool FocusTracker::isWorkWindowOf(State& s, host::NativeHandle handle) {
  if (handle == 0) return false;
  {
    MutexLock l(s.mu);
    if (s.pages.count(handle)) return true;
  }
  // A window of another process. One whose process is unknown has gone away (or never
  // was), and the foreground cannot go back to it.
  host::Desktop& desktop = s.app.desktop();
  std::int64_t pid = desktop.WindowProcessId(handle);
  return pid != 0 && pid != desktop.CurrentProcessId();
}

void FocusTracker::trackForeground() {
  if (state_->tracking.exchange(true)) return;
  std::weak_ptr<State> weak = state_;
  state_->app.PostToUi([weak] {
    auto s = weak.lock();
    if (!s) return;
    Status watched = system::WatchForeground(s->app.desktop(), [weak](host::NativeHandle h) {
      if (auto st = weak.lock()) onForeground(*st, h);
    });
    if (!watched.ok()) {
      s->log.Error("记不了前台窗口，收起快捷框后焦点可能回不到原程序",
                   {{"error", watched.error()}});
    }
  });
}

void FocusTracker::onForeground(State& s, host::NativeHandle handle) {
  bool work = isWorkWindowOf(s, handle);
  if (work) s.lastWork.store(handle);
  if (work || (handle != 0 && handle == s.quickHandle.load())) s.lastWorkOrQuick.store(handle);
}

void FocusTracker::setQuickHandle(host::NativeHandle handle) {
  state_->quickHandle.store(handle);
}

host::NativeHandle FocusTracker::foregroundBefore() {
  host::NativeHandle front = state_->app.desktop().ForegroundWindow();
  if (front != 0 && isWorkWindowOf(*state_, front)) return front;
  return state_->lastWork.load();
}

bool FocusTracker::isForeground(host::Window& window) {
  host::NativeHandle front = state_->app.desktop().ForegroundWindow();
  return front != 0 && front == window.Handle();
}

void FocusTracker::returnFocus(host::NativeHandle previous) {
  returnFocusOf(*state_, previous);
}

void FocusTracker::returnFocusOf(State& s, host::NativeHandle previous) {
  host::Desktop& desktop = s.app.desktop();
  if (previous == 0 || !desktop.IsWindow(previous)) return;
  host::NativeHandle front = desktop.ForegroundWindow();
  if (front != 0 && !system::IsOwnWindow(desktop, front)) return;
  desktop.SetForegroundWindow(previous);
}

void FocusTracker::hideReturningFocus(host::Window& window, host::NativeHandle previous,
                                      bool shouldReturn, Task then) {
  bool wasFront = shouldReturn && isForeground(window);
  // Once the UI thread has stopped there is nothing left to hide.
  (void)state_->app.RunOnUiAndWait([&window] { window.Hide(); });
  if (!wasFront) {
    if (then) then();
    return;
  }
  state_->clock.Schedule(kReturnFocusDelay,
                         [s = state_, previous, hidden = window.Handle(), then = std::move(then)] {
                           // Summoned again meanwhile (a second press of the shortcut): the user
                           // wants it in front now, and taking the foreground from it would undo
                           // that.
                           if (!s->app.desktop().IsWindowVisible(hidden))
                             returnFocusOf(*s, previous);
                           if (then) then();
                         });
}

void FocusTracker::showWithoutActivating(host::Window& window) {
  host::NativeHandle handle = window.Handle();
  (void)state_->app.RunOnUiAndWait([this, handle] {
    // A failure here leaves the window to the host's show below.
    (void)state_->app.desktop().ShowWithoutActivating(handle);
  });
  // The host's own show, so that it counts the window as visible.
  window.Show();
}

}  // namespace cvl::windows
