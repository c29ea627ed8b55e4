/*
 * Samples the full-screen state and calls onChange when a report differs from the last one. Start
 * picks one of two drivers: the one-shot timer `look`, set by the desktop's change reports, or the
 * fixed ticker where the desktop cannot watch. Both end in tick, which reads the desktop without
 * the lock, then compares and stores under it. The callbacks hold State weakly, so they do nothing
 * once it is gone.
 */
#include "system/fullscreen.h"

#include "system/foreground.h"

namespace cvl::system {

// state_ is declared before ticker_, so it is already built when the ticker's callback takes its
// weak pointer.
FullscreenWatcher::FullscreenWatcher(host::Application& app, Clock& clock, Logger& log,
                                     std::function<void(const FullscreenReport&)> onChange)
    : state_(std::make_shared<State>(app, clock, log, std::move(onChange))),
      ticker_(clock, kFullscreenPoll, [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) tick(*s);
      }) {}

FullscreenWatcher::~FullscreenWatcher() {
  ticker_.Stop();
  {
    MutexLock l(state_->mu);
    state_->stopped = true;
  }
  // Stopped after the flag is set under mu: from then on no change report can arm the timer again.
  state_->look.Stop();
}

void FullscreenWatcher::Start() {
  {
    MutexLock l(state_->mu);
    if (state_->started || state_->stopped) return;
    state_->started = true;
  }
  // mu is released before registering, because changed() takes it too.
  std::weak_ptr<State> weak = state_;
  Status told = state_->app.desktop().WatchFullscreenChanges([weak] {
    if (auto s = weak.lock()) changed(s);
  });
  if (!told.ok()) {
    ticker_.Start();
    return;
  }
  // A change reported in the meantime may have set the timer already; that sooner look then
  // stands.
  MutexLock l(state_->mu);
  if (!state_->stopped && !state_->look.IsPending()) lookLocked(state_, kFullscreenPoll);
}

// The first report of a burst sets a look 100 ms ahead; later ones find it pending and do not push
// it back.
void FullscreenWatcher::changed(const std::shared_ptr<State>& s) {
  MutexLock l(s->mu);
  // Before Start the first look is still to come; a look already due covers this change
  // too. One in progress may have read the old state, so another follows it.
  if (!s->started || s->stopped || s->look.IsPending()) return;
  lookLocked(s, kFullscreenSettle);
}

void FullscreenWatcher::lookLocked(const std::shared_ptr<State>& s, Duration delay) {
  std::weak_ptr<State> weak = s;
  s->look.Start(delay, [weak] {
    if (auto st = weak.lock()) tick(*st);
  });
}

Result<FullscreenReport> FullscreenWatcher::sample() {
  return sampleOf(*state_);
}

Result<std::optional<Rect>> FullscreenWatcher::foregroundFilledScreen() {
  return filledScreen(*state_);
}

void FullscreenWatcher::logChangedError(const Error* error) {
  logChangedErrorOf(*state_, error);
}

FullscreenReport FullscreenWatcher::last() {
  MutexLock l(state_->mu);
  return state_->last;
}

Result<std::optional<Rect>> FullscreenWatcher::filledScreen(State& s) {
  host::Desktop& desktop = s.app.desktop();
  // Only the window in front counts: a full-screen video behind the user's editor, or
  // on a screen the user is not working on, hides nothing.
  host::NativeHandle front = desktop.ForegroundWindow();
  if (front == 0 || !desktop.IsWindowVisible(front) || IsOwnWindow(desktop, front)) {
    return std::optional<Rect>();
  }
  for (const host::Screen& screen : s.app.Screens()) {
    // An error on one screen ends the reading as an error, not as "nothing filled".
    bool on = CVL_TRY(desktop.IsFullscreenOn(front, screen));
    if (on) return std::optional<Rect>(screen.physical_bounds);
  }
  return std::optional<Rect>();
}

Result<FullscreenReport> FullscreenWatcher::sampleOf(State& s) {
  host::Desktop::PresentationState state = CVL_TRY(s.app.desktop().Presentation());
  FullscreenReport r;
  r.is_exclusive = state.exclusive;
  r.is_busy = state.busy;
  std::optional<Rect> filled = CVL_TRY(filledScreen(s));
  if (filled) {
    r.is_screen_filled = true;
    r.filled_screen = *filled;
  }
  return r;
}

void FullscreenWatcher::logChangedErrorOf(State& s, const Error* error) {
  std::string text = error ? error->text() : std::string();
  bool fresh;
  {
    MutexLock l(s.mu);
    fresh = error && text != s.lastError;
    s.lastError = text;
  }
  if (fresh) s.log.Warn("读系统全屏状态失败", {{"error", text}});
}

void FullscreenWatcher::tick(State& s) {
  auto sampled = sampleOf(s);
  // A failed sample counts as an empty report, so a full-screen state does not outlast the
  // readings that showed it.
  FullscreenReport report = sampled.ok() ? *sampled : FullscreenReport{};
  logChangedErrorOf(s, sampled.ok() ? nullptr : &sampled.error());
  {
    MutexLock l(s.mu);
    if (report == s.last) return;
    s.last = report;
  }
  // Called with mu released, so the callback may call last().
  if (s.onChange) s.onChange(report);
}

}  // namespace cvl::system
