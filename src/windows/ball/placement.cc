// Placement: where the ball sits on which screen, the window rectangle that follows
// from it with the input region of the page's shapes, and the side settle that waits
// for the page to redraw on the other side.
#include "windows/ball/window.h"

namespace cvl::windows {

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
    placement_.ball = rect;
    placement_.screen = screen;
    placement_.side = side;
    placement_.isPetLayout = isPetLayout;
    placement_.isDocked = isDocked;
    placement_.isEdgeHidden = false;
    isEdgeRefused_ = false;
    isPlaced_ = true;
    ++petView_.motionID;
    if (placement_.layoutSide == side || !visibility_.isShown || placement_.layoutSide.empty()) {
      placement_.layoutSide = side;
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
    changed = placement_.layoutSide != placement_.side;
    placement_.layoutSide = placement_.side;
  }
  if (changed) placeWindow();
}

void BallWindow::placeWindow() {
  Rect ball, bubbleAt;
  std::string side, layoutSide;
  Size surface;
  double scale;
  bool isPetLayout, isEdgeHidden, isBubbleOnly, isPlaced;
  std::optional<std::vector<host::InputShape>> hits;
  std::uint64_t moveEpoch;
  {
    MutexLock l(mu_);
    ball = placement_.ball;
    side = placement_.side;
    layoutSide = placement_.layoutSide;
    surface = surface_;
    scale = placement_.screen.scale;
    isPetLayout = placement_.isPetLayout;
    bubbleAt = bubbleAt_;
    isEdgeHidden = placement_.isEdgeHidden;
    isBubbleOnly = visibility_.isBubbleOnly;
    isPlaced = isPlaced_;
    if (hasSurface_) hits = hits_;
    moveEpoch = placement_.moveEpoch;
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
    // Where no compositing manager runs, the window shows only its shapes: its
    // transparent corners would be black.
    window_->SetClipRegion(hits);
    window_->SetInputRegion(hits);
    appliedHits_ = std::move(hits);
  }
  MutexLock l(mu_);
  placement_.window = r;
}

std::optional<Point> BallWindow::centerInWindow() {
  Rect r = window_->PhysicalBounds();
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  MutexLock l(mu_);
  return ballCenterIn(r, placement_.layoutSide, placement_.ball.width, placement_.isPetLayout,
                      placement_.screen.scale);
}

void BallWindow::Relocate() {
  bool petRunning, petLayout;
  {
    MutexLock l(mu_);
    petRunning = isPetRunningLocked();
    petLayout = placement_.isPetLayout;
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
    pet::GroundSpot spot = body_.storedSpot();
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
  return {placement_.screen};
}

}  // namespace cvl::windows
