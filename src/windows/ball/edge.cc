// Edge hiding and dragging: the pointer watch while the window shows, the tuck into
// the screen edge when the pointer has stayed away, and the drop at the end of a drag
// with its dock, its remembered position and the foreground handed back.
#include <cmath>
#include <utility>

#include "windows/ball/window.h"

namespace cvl::windows {

void BallWindow::syncPointerWatch() {
  // Decided from the state as it is now, so that two visibility changes that finish
  // in either order leave the watch as the last one wants it. The watch is stopped
  // without placing_ or mu_ held: stopping waits for a tick in progress, which takes
  // them.
  MutexLock w(watchMu_);
  bool want;
  {
    MutexLock l(mu_);
    want = visibility_.isShown || visibility_.isBubbleOnly;
  }
  if (want == static_cast<bool>(stopPointer_)) return;
  if (want) {
    std::weak_ptr<BallWindow> weak = weak_from_this();
    stopPointer_ = deps_.pointer->Watch(kBallPointerPoll, [weak](const system::PointerSample& s) {
      if (auto self = weak.lock()) self->onPointer(s);
    });
  } else {
    std::function<void()> stop = std::move(stopPointer_);
    stopPointer_ = nullptr;
    stop();
  }
  MutexLock l(mu_);
  isWatchingPointer_ = want;
}

void BallWindow::onPointer(const system::PointerSample& sample) {
  const Point p = sample.position;
  const bool autohide = store_.Read([](const settings::Settings& s) { return s.is_edge_autohide; });
  MutexLock lp(placing_);
  bool near, over, hide, edgeHidden, petChanged;
  MonoTime keepPace{};
  {
    MutexLock l(mu_);
    over = updatePassThrough(p);
    if (!visibility_.isShown || petView_.isDragging) return;
    // The ball's normal place counts, also while it is tucked into the edge.
    const double dx =
        static_cast<double>(p.x - placement_.ball.x - placement::Half(placement_.ball.width));
    const double dy =
        static_cast<double>(p.y - placement_.ball.y - placement::Half(placement_.ball.height));
    near = std::sqrt(dx * dx + dy * dy) <= kNearRadius * placement_.screen.scale;
    const MonoTime now = clock_.Monotonic();
    if (near || now < holdUntil_) lastNear_ = now;
    hide = autohide && placement_.isDocked && !isEdgeRefused_ && now - lastNear_ >= kAutohideDelay;
    petChanged = near != petView_.isNear || over != petView_.isOver;
    petView_.isNear = near;
    petView_.isOver = over;
    edgeHidden = placement_.isEdgeHidden;
    // The watcher slows down while the pointer rests; what changes here without the
    // pointer moving must still be seen on time: the tuck when its delay runs out, and
    // the cat walking to or from the pointer.
    if (placement_.isPetLayout) {
      keepPace = now + kAutohideDelay;
    } else if (autohide && placement_.isDocked && !isEdgeRefused_ && !edgeHidden) {
      keepPace = lastNear_ + kAutohideDelay;
    }
  }
  if (keepPace != MonoTime{}) deps_.pointer->HoldPace(keepPace);
  if (petChanged) pet_->Pointer(near, over);
  if (hide != edgeHidden) setEdgeHidden(hide);
}

void BallWindow::setEdgeHidden(bool hidden) {
  Rect ball;
  std::string side;
  {
    MutexLock l(mu_);
    ball = placement_.ball;
    side = placement_.side;
  }
  if (hidden) {
    auto screens = screensNow();
    if (!screens || !placement::EdgeHiddenRect(ball, side, *screens).hidden) {
      // Not here: another monitor continues this edge. Asked again after the next
      // placement, not on every tick.
      MutexLock l(mu_);
      isEdgeRefused_ = true;
      return;
    }
  }
  {
    MutexLock l(mu_);
    placement_.isEdgeHidden = hidden;
  }
  publishBall(std::nullopt, hidden);
  placeWindow();
}

bool BallWindow::OnMoveLoop(host::NativeHandle handle, bool entering) {
  if (handle == 0 || handle != handle_) return false;
  const MonoTime now = clock_.Monotonic();
  host::NativeHandle prior = 0;
  if (entering && deps_.focus != nullptr) prior = deps_.focus->foregroundBefore();
  bool petHandles;
  {
    MutexLock l(mu_);
    if (entering) {
      petView_.isDragging = true;
      dragFrom_ = prior;
      ++placement_.moveEpoch;
      isDragByPet_ = placement_.isPetLayout && isPetRunningLocked();
      petHandles = isDragByPet_;
    } else {
      // A pet report during the drag may have changed who would take it now; the
      // one that lifted the window puts it down.
      petHandles =
          petView_.isDragging ? isDragByPet_ : placement_.isPetLayout && isPetRunningLocked();
      prior = dragFrom_;
      petView_.isDragging = false;
      dragFrom_ = 0;
    }
  }
  if (petHandles) pet_->MoveLoop(entering, now);
  if (entering) return true;
  // The window procedure never waits for the settings write or the placement.
  std::weak_ptr<BallWindow> weak = weak_from_this();
  deps_.tasks->Post([weak, petHandles, prior] {
    if (auto s = weak.lock()) s->finishMove(petHandles, prior);
  });
  return true;
}

void BallWindow::finishMove(bool petHandled, host::NativeHandle prior) {
  if (petHandled) {
    std::optional<bridge::protocol::BallPetArgs> held;
    {
      MutexLock l(mu_);
      if (petView_.isDragging) return;
      if (std::exchange(isPetReportHeld_, false)) held = petView_.report;
    }
    if (held) ApplyPet(*held);
  } else {
    {
      MutexLock l(mu_);
      if (petView_.isDragging) return;  // a new drag began: this drop is over
    }
    std::optional<Point> centre = centerInWindow();
    if (!centre) return;
    auto screens = screensNow();
    if (!screens) return;
    settings::BallPosition position = placement::PositionAt(*centre, *screens);
    body_.rememberPosition(position);
    placement::Resolved r = placement::Resolve(position, *screens);
    {
      MutexLock p(placing_);
      placeBallAt(r.rect, false, !position.side.empty(), r.screen);
    }
    yieldTo();
    std::optional<bridge::protocol::BallPetArgs> report;
    {
      MutexLock l(mu_);
      report = petView_.report;
      isPetReportHeld_ = false;
    }
    // A pet report that came during the drag was only recorded.
    if (report) ApplyPet(*report);
  }
  if (deps_.focus != nullptr) deps_.focus->returnFocus(prior);
}

}  // namespace cvl::windows
