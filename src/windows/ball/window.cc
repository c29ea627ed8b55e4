// The ball window's life: creation, the page handshake and its reload back-off, the
// status the page reports, visibility and full-screen yielding.
#include "windows/ball/window.h"

#include <algorithm>

#include "base/duration_text.h"
#include "host/services.h"
#include "windows/frame.h"

namespace cvl::windows {

using bridge::protocol::BallStatusArgs;
using bridge::protocol::Body;

// ---------------------------------------------------------------- creation

BallWindow::BallWindow(BallWindowDeps deps)
    : deps_(std::move(deps)),
      app_(*deps_.app),
      bridge_(*deps_.bridge),
      store_(*deps_.store),
      status_(*deps_.status),
      clock_(*deps_.clock),
      log_(*deps_.log),
      body_(*this, store_, log_),
      runtime_(deps_.pet ? nullptr : makePetRuntime()),
      pet_(deps_.pet ? deps_.pet : std::static_pointer_cast<pet::PetPort>(runtime_)),
      url_([this] {
        std::string origin = deps_.startOrigin;
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        return origin + std::string(kBallPath);
      }()),
      reload_(*deps_.clock),
      sideSettle_(*deps_.clock),
      bubbleEnd_(*deps_.clock) {}

std::shared_ptr<pet::PetRuntime> BallWindow::makePetRuntime() {
  pet::PetRuntimeDeps d;
  d.body = &body_;
  d.clock = &clock_;
  d.log = &log_;
  if (deps_.idle != nullptr) d.isAway = pet::AwayFrom(*deps_.idle);
  // Locked as the desktop's lock-state service says, not when the pointer cannot be
  // read: under X a lock screen does not make pointer reads fail.
  d.isLocked = pet::LockedFrom(app_.services().lock_state, log_);
  d.pace = deps_.petPace;
  d.random = deps_.petRandom;
  return std::make_shared<pet::PetRuntime>(std::move(d));
}

BallWindow::~BallWindow() {
  // Everything that could still call in goes first, without any of the locks held.
  // The pet's task ends first (it calls the body) and its frames stop moving the
  // window; a frame thread is not waited for.
  if (runtime_) runtime_->Stop();
  fullscreen_.reset();
  std::function<void()> stop;
  {
    MutexLock w(watchMu_);
    stop = std::move(stopPointer_);
    stopPointer_ = nullptr;
  }
  if (stop) stop();
  reload_.Stop();
  sideSettle_.Stop();
  bubbleEnd_.Stop();
}

Result<std::shared_ptr<BallWindow>> BallWindow::New(BallWindowDeps deps) {
  std::shared_ptr<BallWindow> self(new BallWindow(std::move(deps)));
  settings::Settings s = self->store_.Snapshot();
  {
    MutexLock l(self->mu_);
    self->visibility_.concealed[std::string(kConcealSetting)] = !s.is_ball_visible;
  }

  host::WindowOptions o;
  o.name = "ball";
  o.title = std::string(kBallTitle);
  o.url = self->url_;
  o.hold_page = self->deps_.hold != nullptr;
  o.width = kBallSurface.width;
  o.height = kBallSurface.height;
  o.always_on_top = true;
  o.frameless = true;
  o.resizable = false;
  o.transparent = true;
  // Clear before the first load: an engine may fix the colour behind the page then.
  o.background = host::Rgba{0, 0, 0, 0};
  o.hidden = true;
  o.skip_taskbar = true;
  o.no_frameless_decorations = true;
  o.default_context_menu = false;
  o.permissions = host::DenyAllPermissions();
  o.type_hint = host::WindowTypeHint::Utility;
  o.sticky = true;
  // Clicks and drags are all the ball takes: it never holds the keyboard, so a click
  // on it leaves the user's program with the focus (its menu is a window of its own).
  o.accept_focus = false;
  // The page marks the ball as the place to grab it by; the host carries the drag
  // out itself, so that the drop point is where the pointer let go.
  o.drag_regions = true;
  o.host_drag = true;
  auto created = self->app_.CreateWindow(o);
  if (!created.ok()) return created.error().Wrap("建球窗口");
  self->window_ = *created;
  self->handle_ = self->window_->Handle();

  self->window_->HookEvent(host::WindowEvent::Closing, keepOpen(self->app_, [] {}));
  reloadOnCrash(self->bridge_, self->window_);
  if (self->deps_.focus != nullptr) self->deps_.focus->trackForeground();

  self->Relocate();

  std::weak_ptr<BallWindow> weak = self;
  self->bridge_.WatchHandshake("ball", [weak](bool ok) {
    if (auto s = weak.lock()) s->onHandshake(ok);
  });
  LoadWhenReleased(self->deps_.hold, self->window_, [weak] {
    if (auto s = weak.lock()) s->waitForHandshake();
  });

  if (self->deps_.watchFullscreen) {
    self->fullscreen_ = std::make_unique<system::FullscreenWatcher>(
        self->app_, self->clock_, self->log_, [weak](const system::FullscreenReport& r) {
          if (auto s = weak.lock()) s->onFullscreen(r);
        });
    self->fullscreen_->Start();
  }
  return self;
}

bool BallWindow::OnActivate(host::NativeHandle handle, bool active, bool byClick) {
  if (handle == 0 || handle != handle_) return false;
  if (active && !byClick) log_.Info("球窗口被激活，键盘焦点到了球窗口");
  return true;
}

// ---------------------------------------------------------------- handshake

void BallWindow::waitForHandshake() {
  std::weak_ptr<BallWindow> weak = weak_from_this();
  MutexLock l(mu_);
  std::uint64_t generation = ++reloadGeneration_;
  reload_.Start(kBallHandshakeWait, [weak, generation] {
    if (auto s = weak.lock()) s->onWatchdog(generation);
  });
}

void BallWindow::onWatchdog(std::uint64_t generation) {
  std::weak_ptr<BallWindow> weak = weak_from_this();
  Duration delay;
  {
    MutexLock l(mu_);
    if (generation != reloadGeneration_ || visibility_.isVerified) return;
    delay = std::clamp<Duration>(reloadDelay_ * 2, kBallReloadMin, kBallReloadMax);
    reloadDelay_ = delay;
    std::uint64_t next = ++reloadGeneration_;
    reload_.Start(delay, [weak, next] {
      auto s = weak.lock();
      if (!s) return;
      {
        MutexLock l(s->mu_);
        if (next != s->reloadGeneration_ || s->visibility_.isVerified) return;
      }
      s->window_->SetUrl(s->url_);
      s->waitForHandshake();
    });
  }
  log_.Warn("球窗口页没有握手，稍后重新载入", {{"after", DurationText(delay)}});
}

void BallWindow::onHandshake(bool verified) {
  {
    MutexLock l(mu_);
    visibility_.isVerified = verified;
    if (verified) {
      reloadDelay_ = Duration::zero();
      ++reloadGeneration_;  // the watchdog or a pending reload does nothing now
    }
  }
  if (!verified) waitForHandshake();
  applyVisibility();
}

// ---------------------------------------------------------------- status

BallStatusArgs BallWindow::Report() {
  MutexLock l(mu_);
  return visibility_.report;
}

void BallWindow::ApplyStatus(const BallStatusArgs& status) {
  bool modeChanged;
  {
    MutexLock l(mu_);
    modeChanged = visibility_.report.mode != status.mode;
    visibility_.report = status;
  }
  // A page that repeats itself causes no publication and no placement.
  if (modeChanged) {
    status_.Publish([mode = status.mode](bridge::Status& s) { s.ball.mode = mode; });
  }
  applyVisibility();
}

bool BallWindow::Emit(std::string_view name, Body body) {
  return bridge_.Emit(window_, name, std::move(body));
}

void BallWindow::LogOnExit() {
  log_.Info("宠物运行时收件箱", {{"dropped", pet_->Dropped()}});
}

Rect BallWindow::BallRect() {
  MutexLock l(mu_);
  return placement_.ball;
}

Rect BallWindow::Bounds() {
  {
    MutexLock l(placing_);
    if (appliedBounds_) return *appliedBounds_;
  }
  return BallRect();
}

BallWindow::View BallWindow::view() {
  MutexLock l(mu_);
  View v;
  v.placement = placement_;
  v.visibility = visibility_;
  v.pet = petView_;
  v.isWatchingPointer = isWatchingPointer_;
  v.isPassThrough = isPassThrough_;
  v.surface = surface_;
  v.reloadDelay = reloadDelay_;
  v.sideSettlePending = sideSettlePending_;
  return v;
}

// ---------------------------------------------------------------- visibility

void BallWindow::Conceal(std::string_view reason) {
  {
    MutexLock l(mu_);
    visibility_.concealed[std::string(reason)] = true;
  }
  applyVisibility();
}

void BallWindow::Reveal(std::string_view reason) {
  {
    MutexLock l(mu_);
    if (auto it = visibility_.concealed.find(reason); it != visibility_.concealed.end()) {
      visibility_.concealed.erase(it);
    }
  }
  applyVisibility();
}

void BallWindow::SetTemporarilyHidden(bool hidden) {
  if (hidden) {
    Conceal(kConcealTemporary);
  } else {
    Reveal(kConcealTemporary);
  }
}

bool BallWindow::IsTemporarilyHidden() {
  MutexLock l(mu_);
  return IsConcealed(visibility_, kConcealTemporary);
}

bool BallWindow::isPetRunningLocked() {
  return IsPetRunning(petView_, visibility_);
}

void BallWindow::applyVisibility() {
  bool changed;
  {
    MutexLock p(placing_);
    changed = applyVisibilityLocked();
  }
  syncPointerWatch();
  if (changed) yieldTo();
}

bool BallWindow::applyVisibilityLocked() {
  bool show, wasShown, wasBubbleOnly, petChanged, petShown, verified;
  VisibilityStep step;
  std::optional<std::string> frozenReason;
  {
    MutexLock l(mu_);
    // Until the ball has had a screen to sit on there is nowhere to show it.
    step = Decide(visibility_, isPlaced_);
    show = ShouldShow(visibility_, isPlaced_);
    wasShown = visibility_.isShown;
    wasBubbleOnly = visibility_.isBubbleOnly;
    bool wasPetShown = petView_.isShown;
    visibility_.isShown = show;
    visibility_.isBubbleOnly = false;
    if (show) lastNear_ = clock_.Monotonic();
    petView_.isShown = show && visibility_.report.mode == "ready";
    petShown = petView_.isShown;
    petChanged = petView_.isShown != wasPetShown;
    if (petChanged && petView_.report && petView_.report->is_on)
      frozenReason = FrozenReason(visibility_);
    verified = visibility_.isVerified;
  }
  if (frozenReason) {
    log_.Info("宠物冻结或恢复", {{"is_running", petShown}, {"reason", *frozenReason}});
  }
  bool changed = show && (show != wasShown || petChanged) && matchLayoutLocked();
  if (petChanged) pet_->Shown(petShown);
  if (wasBubbleOnly && !changed) placeWindow();
  if (step == VisibilityStep::Nothing) return changed;
  if (step == VisibilityStep::Show) {
    if (deps_.focus != nullptr) {
      deps_.focus->showWithoutActivating(*window_);
    } else {
      window_->Show();
    }
    return changed;
  }
  window_->Hide();
  if (verified) Emit("quiet", Body::Null());
  return changed;
}

void BallWindow::onFullscreen(const system::FullscreenReport& report) {
  {
    MutexLock l(mu_);
    fullscreenReport_ = report;
  }
  yieldTo();
}

void BallWindow::yieldTo() {
  bool yield, concealed;
  {
    MutexLock l(mu_);
    yield = ShouldYield(fullscreenReport_, placement_, isPlaced_);
    concealed = IsConcealed(visibility_, kConcealFullscreen);
  }
  if (yield && !concealed) {
    Conceal(kConcealFullscreen);
  } else if (!yield && concealed) {
    Reveal(kConcealFullscreen);
  }
}

}  // namespace cvl::windows
