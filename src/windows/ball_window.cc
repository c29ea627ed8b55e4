// The ball window's life: creation, the page handshake and its reload back-off, the
// status the page reports, visibility, full-screen yielding and placement.
#include "windows/ball_window.h"

#include <algorithm>
#include <cmath>

#include "base/json/write.h"
#include "host/services.h"
#include "windows/frame.h"

namespace cvl::windows {

using bridge::protocol::BallStatusArgs;
using bridge::protocol::Body;

namespace {

bool isShowingMode(std::string_view mode) {
  return mode == "ready" || mode == "signed_out" || mode == "needs_update";
}

}  // namespace

std::string DelayText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
}

Rect ballWindowRect(Rect ball, std::string_view layoutSide, Size surface, bool isPetLayout,
                    double scale) {
  const std::int64_t width = std::llround(static_cast<double>(surface.width) * scale);
  const std::int64_t height = std::llround(static_cast<double>(surface.height) * scale);
  const std::int64_t inset = placement::Px(kSurfaceInset, scale);
  Rect r{0, 0, width, height};
  r.x = layoutSide == "right" ? ball.x + ball.width + inset - width : ball.x - inset;
  if (isPetLayout) {
    r.y = ball.y + ball.height + placement::Px(kGroundGap, scale) - height;
  } else {
    r.y = ball.y + placement::Half(ball.height) - placement::Half(height);
  }
  return r;
}

Point ballCenterIn(Rect window, std::string_view layoutSide, std::int64_t ballWidth,
                   bool isPetLayout, double scale) {
  const std::int64_t inset = placement::Px(kSurfaceInset, scale);
  const std::int64_t half = placement::Half(ballWidth);
  Point c;
  c.x = layoutSide == "right" ? window.x + window.width + half - inset - ballWidth
                              : window.x + inset + half;
  if (isPetLayout) {
    c.y = window.y + window.height + half - placement::Px(kGroundGap, scale) - ballWidth;
  } else {
    c.y = window.y + placement::Half(window.height);
  }
  return c;
}

// ---------------------------------------------------------------- creation

BallWindow::BallWindow(BallWindowDeps deps)
    : deps_(std::move(deps)),
      app_(*deps_.app),
      bridge_(*deps_.bridge),
      store_(*deps_.store),
      status_(*deps_.status),
      clock_(*deps_.clock),
      log_(*deps_.log),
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
  d.body = this;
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
    self->concealed_[std::string(kConcealSetting)] = !s.is_ball_visible;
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
    if (generation != reloadGeneration_ || isVerified_) return;
    delay = std::clamp<Duration>(reloadDelay_ * 2, kBallReloadMin, kBallReloadMax);
    reloadDelay_ = delay;
    std::uint64_t next = ++reloadGeneration_;
    reload_.Start(delay, [weak, next] {
      auto s = weak.lock();
      if (!s) return;
      {
        MutexLock l(s->mu_);
        if (next != s->reloadGeneration_ || s->isVerified_) return;
      }
      s->window_->SetUrl(s->url_);
      s->waitForHandshake();
    });
  }
  log_.Warn("球窗口页没有握手，稍后重新载入", {{"after", DelayText(delay)}});
}

void BallWindow::onHandshake(bool verified) {
  {
    MutexLock l(mu_);
    isVerified_ = verified;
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
  return report_;
}

void BallWindow::ApplyStatus(const BallStatusArgs& status) {
  bool modeChanged;
  {
    MutexLock l(mu_);
    modeChanged = report_.mode != status.mode;
    report_ = status;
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
  return ball_;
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
  v.isVerified = isVerified_;
  v.isShown = isShown_;
  v.isBubbleOnly = isBubbleOnly_;
  v.isDocked = isDocked_;
  v.isEdgeHidden = isEdgeHidden_;
  v.isPetLayout = isPetLayout_;
  v.isDragging = isDragging_;
  v.isWatchingPointer = isWatchingPointer_;
  v.isPassThrough = isPassThrough_;
  v.side = side_;
  v.layoutSide = layoutSide_;
  v.ball = ball_;
  v.surface = surface_;
  v.reloadDelay = reloadDelay_;
  v.sideSettlePending = sideSettlePending_;
  return v;
}

// ---------------------------------------------------------------- visibility

void BallWindow::Conceal(std::string_view reason) {
  {
    MutexLock l(mu_);
    concealed_[std::string(reason)] = true;
  }
  applyVisibility();
}

void BallWindow::Reveal(std::string_view reason) {
  {
    MutexLock l(mu_);
    if (auto it = concealed_.find(reason); it != concealed_.end()) concealed_.erase(it);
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
  auto it = concealed_.find(kConcealTemporary);
  return it != concealed_.end() && it->second;
}

bool BallWindow::isPetRunningLocked() {
  return petReport_ && petReport_->is_on && isShown_ && report_.mode == "ready";
}

std::string BallWindow::frozenReasonLocked() {
  if (!isVerified_) return "页面不在";
  if (report_.mode != "ready") return "页面不是 ready：" + report_.mode;
  std::string out;
  for (const auto& [reason, on] : concealed_) {  // the map keeps them sorted
    if (!on) continue;
    out += out.empty() ? "藏起：" : "、";
    out += reason;
  }
  return out;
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
  std::optional<std::string> frozenReason;
  {
    MutexLock l(mu_);
    // Until the ball has had a screen to sit on there is nowhere to show it.
    bool allowed = isVerified_ && isShowingMode(report_.mode) && isPlaced_;
    bool concealed = std::any_of(concealed_.begin(), concealed_.end(),
                                 [](const auto& entry) { return entry.second; });
    show = allowed && !concealed;
    wasShown = isShown_;
    wasBubbleOnly = isBubbleOnly_;
    bool wasPetShown = petShown_;
    isShown_ = show;
    isBubbleOnly_ = false;
    if (show) lastNear_ = clock_.Monotonic();
    petShown_ = show && report_.mode == "ready";
    petShown = petShown_;
    petChanged = petShown_ != wasPetShown;
    if (petChanged && petReport_ && petReport_->is_on) frozenReason = frozenReasonLocked();
    verified = isVerified_;
  }
  if (frozenReason) {
    log_.Info("宠物冻结或恢复", {{"is_running", petShown}, {"reason", *frozenReason}});
  }
  bool changed = show && (show != wasShown || petChanged) && matchLayoutLocked();
  if (petChanged) pet_->Shown(petShown);
  if (wasBubbleOnly && !changed) placeWindow();
  if (show == wasShown && !wasBubbleOnly) return changed;
  if (show) {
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
    const system::FullscreenReport& r = fullscreenReport_;
    yield =
        r.is_exclusive || (r.is_screen_filled && isPlaced_ && r.filled_screen == screen_.bounds);
    auto it = concealed_.find(kConcealFullscreen);
    concealed = it != concealed_.end() && it->second;
  }
  if (yield && !concealed) {
    Conceal(kConcealFullscreen);
  } else if (!yield && concealed) {
    Reveal(kConcealFullscreen);
  }
}

// ---------------------------------------------------------------- placement

std::optional<std::vector<placement::Screen>> BallWindow::screensNow() {
  std::vector<placement::Screen> screens = placement::currentScreens(app_);
  if (screens.empty()) {
    // The host can report no monitor for a moment while the displays change. The
    // ball stays where it is; the display change that brings a screen back places it.
    if (!noScreens_.exchange(true)) log_.Info("没有屏幕，等屏幕回来再摆球");
    return std::nullopt;
  }
  noScreens_.store(false);
  return screens;
}

void BallWindow::publishBall(std::optional<std::string> side, bool isEdgeHidden) {
  status_.Publish([side = std::move(side), isEdgeHidden](bridge::Status& s) {
    if (side) s.ball.side = *side;
    s.ball.is_edge_hidden = isEdgeHidden;
  });
}

void BallWindow::placeBallAt(Rect rect, bool isPetLayout, bool isDocked,
                             const placement::Screen& screen) {
  const Rect& wa = screen.work_area;
  std::string side =
      rect.x + placement::Half(rect.width) < wa.x + placement::Half(wa.width) ? "left" : "right";
  {
    MutexLock l(mu_);
    ball_ = rect;
    screen_ = screen;
    side_ = side;
    isPetLayout_ = isPetLayout;
    isDocked_ = isDocked;
    isEdgeHidden_ = false;
    isEdgeRefused_ = false;
    isPlaced_ = true;
    ++motionID_;
    if (layoutSide_ == side || !isShown_ || layoutSide_.empty()) {
      layoutSide_ = side;
      ++sideSettleGeneration_;
      sideSettlePending_ = false;
    } else if (!sideSettlePending_) {
      // The page learns the side from the snapshot and redraws; its surface report
      // ends the wait early, and this forces the switch if it never comes.
      sideSettlePending_ = true;
      std::uint64_t generation = ++sideSettleGeneration_;
      std::weak_ptr<BallWindow> weak = weak_from_this();
      sideSettle_.Start(kSideSettle, [weak, generation] {
        if (auto s = weak.lock()) s->settleSide(generation);
      });
    }
  }
  publishBall(side, false);
  placeWindow();
}

void BallWindow::settleSide(std::uint64_t generation) {
  MutexLock p(placing_);
  bool changed;
  {
    MutexLock l(mu_);
    if (generation != sideSettleGeneration_) return;
    sideSettlePending_ = false;
    changed = layoutSide_ != side_;
    layoutSide_ = side_;
  }
  if (changed) placeWindow();
}

void BallWindow::placeWindow() {
  Rect ball, bubbleAt;
  std::string side, layoutSide;
  Size surface;
  double scale;
  bool isPetLayout, isEdgeHidden, isBubbleOnly, isPlaced;
  std::optional<std::vector<BallHit>> hits;
  std::uint64_t moveEpoch;
  {
    MutexLock l(mu_);
    ball = ball_;
    side = side_;
    layoutSide = layoutSide_;
    surface = surface_;
    scale = screen_.scale;
    isPetLayout = isPetLayout_;
    bubbleAt = bubbleAt_;
    isEdgeHidden = isEdgeHidden_;
    isBubbleOnly = isBubbleOnly_;
    isPlaced = isPlaced_;
    if (hasSurface_) hits = hits_;
    moveEpoch = moveEpoch_;
  }
  if (!isPlaced && !isBubbleOnly) return;
  Rect r;
  if (isBubbleOnly) {
    r = ballWindowRect(ball, layoutSide, surface, isPetLayout, scale);
    r.x = bubbleAt.x;
    r.y = bubbleAt.y;
  } else {
    if (isEdgeHidden) {
      if (auto screens = screensNow()) ball = placement::EdgeHiddenRect(ball, side, *screens).rect;
    }
    r = ballWindowRect(ball, layoutSide, surface, isPetLayout, scale);
  }
  // Only what changed reaches the window: a page that repeats a report, or a
  // placement that ends where the last one did, costs nothing. A move the user made
  // since makes the last bounds unknown.
  if (appliedBounds_ != r || appliedMoveEpoch_ != moveEpoch) {
    window_->SetPhysicalBounds(r);
    appliedBounds_ = r;
    appliedMoveEpoch_ = moveEpoch;
  }
  if (appliedHits_ != hits) {
    // Clicks outside the page's shapes go to the window below. Before the page has
    // said what it draws, the whole window takes them.
    host::InputRegion region;
    if (hits) {
      region.emplace();
      for (const BallHit& h : *hits) {
        host::InputShape shape;
        shape.kind = h.kind == BallHit::Kind::Circle ? host::InputShape::Kind::Circle
                                                     : host::InputShape::Kind::Rect;
        shape.x = h.x;
        shape.y = h.y;
        shape.radius = h.r;
        shape.width = h.width;
        shape.height = h.height;
        region->push_back(shape);
      }
    }
    // Where no compositing manager runs, the window shows only its shapes: its
    // transparent corners would be black.
    window_->SetClipRegion(region);
    window_->SetInputRegion(std::move(region));
    appliedHits_ = std::move(hits);
  }
  MutexLock l(mu_);
  windowRect_ = r;
}

std::optional<Point> BallWindow::centerInWindow() {
  Rect r = window_->PhysicalBounds();
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  MutexLock l(mu_);
  return ballCenterIn(r, layoutSide_, ball_.width, isPetLayout_, screen_.scale);
}

void BallWindow::Relocate() {
  bool petRunning, petLayout;
  {
    MutexLock l(mu_);
    petRunning = isPetRunningLocked();
    petLayout = isPetLayout_;
  }
  if (petRunning) {
    pet_->Relocate();
    return;
  }
  auto screens = screensNow();
  if (!screens) return;
  placement::Resolved r = placement::Resolve(store_.Snapshot().ball_position, *screens);
  bool docked = !r.position.side.empty();
  bool ground = r.position.is_on_ground;
  if (petLayout) {
    pet::GroundSpot spot = storedSpot();
    r.rect = spot.rect;
    r.screen = spot.screen;
    docked = false;
  }
  bool wasPlaced;
  {
    MutexLock p(placing_);
    {
      MutexLock l(mu_);
      wasPlaced = isPlaced_;
    }
    placeBallAt(r.rect, petLayout || ground, docked, r.screen);
  }
  // The first place the ball gets may be what it waited for to show.
  if (!wasPlaced) applyVisibility();
  yieldTo();
}

std::vector<placement::Screen> BallWindow::screensForPet() {
  if (auto screens = screensNow()) return std::move(*screens);
  MutexLock l(mu_);
  if (!isPlaced_) return {};
  return {screen_};
}

pet::GroundSpot BallWindow::storedSpot() {
  std::vector<placement::Screen> screens = screensForPet();
  Rect ball = BallRect();
  std::optional<settings::BallPosition> stored = store_.Snapshot().ball_position;
  if (screens.empty()) return pet::GroundSpot{stored.value_or(settings::BallPosition{}), ball, {}};
  placement::Resolved r = placement::ResolveGround(stored, ball, screens);
  return pet::GroundSpot{r.position, r.rect, r.screen};
}

}  // namespace cvl::windows
