// The page-driven side of the ball window: the surface and its clickable shapes, the
// bubble, the ball menu, the pet switch with the change of layout, and the body
// operations the pet runtime moves the window with.
#include <algorithm>

#include "base/json/write.h"
#include "windows/ball/window.h"

namespace cvl::windows {

using bridge::protocol::BallPetArgs;
using bridge::protocol::Body;
using bridge::protocol::Hit;
using bridge::protocol::MenuAction;

// ---------------------------------------------------------------- surface

void BallWindow::SetSurface(Size size, const std::vector<Hit>& hits) {
  size.width = std::clamp<std::int64_t>(size.width, 1, 4096);
  size.height = std::clamp<std::int64_t>(size.height, 1, 4096);
  std::vector<host::InputShape> clean = SanitiseHits(hits, size);
  std::string side = LayoutSideOf(clean, size);
  MutexLock p(placing_);
  {
    MutexLock l(mu_);
    surface_ = size;
    hits_ = std::move(clean);
    hasSurface_ = true;
    if (!side.empty()) placement_.layoutSide = side;
    if (placement_.layoutSide == placement_.side && sideSettlePending_) {
      // The page has followed the side change.
      ++sideSettleGeneration_;
      sideSettlePending_ = false;
    }
  }
  placeWindow();
}

bool BallWindow::updatePassThrough(Point p) {
  // The window's input region already lets clicks outside the shapes through; the
  // tick only tells whether the pointer is over one, from where the window was put.
  const double scale = placement_.screen.scale > 0 ? placement_.screen.scale : 1.0;
  const double lx = static_cast<double>(p.x - placement_.window.x) / scale;
  const double ly = static_cast<double>(p.y - placement_.window.y) / scale;
  bool over = false;
  for (const host::InputShape& h : hits_) {
    if (isPointInHit(h, lx, ly)) {
      over = true;
      break;
    }
  }
  isPassThrough_ = !over;
  return over;
}

// ---------------------------------------------------------------- bubble

void BallWindow::ShowBubbleAt(Rect at, const bridge::protocol::BubbleShowArgs& args) {
  json::Writer w;
  w.BeginObject().Key("text").String(args.text);
  if (args.path) w.Key("path").String(*args.path);
  if (args.action) w.Key("action").String(*args.action);
  w.EndObject();
  Emit("bubble", Body::From(w));

  bool bubbleOnly = false;
  std::uint64_t bubble;
  {
    MutexLock p(placing_);
    bool edgeHidden, shown, verified;
    {
      MutexLock l(mu_);
      holdUntil_ = clock_.Monotonic() + kBubbleHold;
      edgeHidden = placement_.isEdgeHidden;
      shown = visibility_.isShown;
      verified = visibility_.isVerified;
      visibility_.isBubbleOnly = !shown && verified;
      bubbleAt_ = at;
      bubbleOnly = visibility_.isBubbleOnly;
      bubble = ++bubble_;
    }
    if (shown) {
      if (edgeHidden) setEdgeHidden(false);
    } else if (verified) {
      placeWindow();
      if (deps_.focus != nullptr) {
        deps_.focus->showWithoutActivating(*window_);
      } else {
        window_->Show();
      }
    }
  }
  if (!bubbleOnly) return;
  syncPointerWatch();
  // One chain of checks for whatever bubble is up: a newer bubble takes it over.
  std::weak_ptr<BallWindow> weak = weak_from_this();
  bubbleEnd_.Start(kBubbleHold, [weak, bubble] {
    if (auto s = weak.lock()) s->endBubble(bubble);
  });
}

void BallWindow::endBubble(std::uint64_t bubble) {
  std::optional<Point> cursor = system::ReadPointer(app_.desktop());
  Rect bounds = window_->PhysicalBounds();
  MonoTime holdUntil;
  {
    MutexLock l(mu_);
    if (bubble != bubble_ || !visibility_.isBubbleOnly) return;
    holdUntil = holdUntil_;
  }
  if ((cursor && bounds.Contains(*cursor)) || clock_.Monotonic() < holdUntil) {
    std::weak_ptr<BallWindow> weak = weak_from_this();
    bubbleEnd_.Start(kBubbleRecheck, [weak, bubble] {
      if (auto s = weak.lock()) s->endBubble(bubble);
    });
    return;
  }
  applyVisibility();
}

// ---------------------------------------------------------------- menu

Status BallWindow::OpenMenu(const std::vector<MenuAction>& actions,
                            const std::optional<std::string>& current) {
  bool signedOut;
  std::string theme;
  {
    MutexLock l(mu_);
    signedOut = visibility_.report.mode == "signed_out";
    theme = visibility_.report.theme.value_or("");
  }
  // Signed out there is nothing to switch to; signed in there must be.
  if (signedOut == !actions.empty()) return bridge::protocol::BadArgs({"actions"});

  std::weak_ptr<BallWindow> weak = weak_from_this();
  BallMenuActions run;
  run.openMain = deps_.openMain;
  run.chooseAction = [weak](const std::string& code) {
    auto s = weak.lock();
    if (!s) return;
    json::Writer w;
    w.BeginObject().Key("action").String(code).EndObject();
    s->Emit("ball.menuChosen", Body::From(w));
  };
  run.hide = [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->SetTemporarilyHidden(true);
    if (s->deps_.tip) s->deps_.tip(kHiddenTipTitle);
  };
  run.quit = deps_.quit;
  std::vector<MenuItem> items = BallMenuItems(signedOut, actions, current, run);
  Point at = system::ReadPointer(app_.desktop()).value_or(Point{});
  if (deps_.openMenu) deps_.openMenu(std::move(items), std::move(theme), at);
  return Ok();
}

// ---------------------------------------------------------------- pet switch

void BallWindow::ApplyPet(const BallPetArgs& args) {
  std::optional<BallPetArgs> prev;
  bool wasRunning, dragging, shown, ready, petLayout;
  {
    MutexLock l(mu_);
    prev = petView_.report;
    wasRunning = isPetRunningLocked();
    petView_.report = args;
    dragging = petView_.isDragging;
    if (dragging) isPetReportHeld_ = true;
    shown = visibility_.isShown;
    ready = visibility_.report.mode == "ready";
    petLayout = placement_.isPetLayout;
  }
  const bool toggled = !prev || prev->is_on != args.is_on;
  bool shouldFall = false;
  if (!dragging && args.is_on && shown && ready && prev && !args.is_motion_reduced && !petLayout) {
    // Without any screen there is no ground to fall onto.
    if (auto screens = screensNow()) {
      auto stored = store_.Snapshot().ball_position;
      shouldFall = !stored || std::any_of(screens->begin(), screens->end(),
                                          [&](const auto& s) { return s.id == stored->screen_id; });
    }
  }
  std::string_view way;
  if (dragging) {
    way = "拖动中只记下，松手后再换";
  } else if (shouldFall) {
    way = "交运行时落下";
  } else if (args.is_on && shown && ready) {
    way = "直接摆";
  } else if (args.is_on) {
    way = "只记下，显示出来之前再换";
  } else if (wasRunning) {
    way = "交运行时换回";
  } else if (shown) {
    way = "按桌面版 C36 直接换回";
  } else {
    way = "只记下，显示出来之前再换";
  }
  if (toggled) {
    log_.Info("宠物模式开关", {{"is_on", args.is_on}, {"is_first", !prev}, {"way", way}});
  }
  if (dragging) return;  // the drag's end applies the report again
  if (args.is_on) {
    if (shown && ready && !shouldFall) matchLayoutToPet();
  } else if (shown && !wasRunning) {
    matchLayoutToPet();
  }
  pet_->Report(args, shouldFall);
}

void BallWindow::matchLayoutToPet() {
  bool changed;
  {
    MutexLock p(placing_);
    changed = matchLayoutLocked();
  }
  if (changed) yieldTo();
}

bool BallWindow::matchLayoutLocked() {
  std::optional<BallPetArgs> report;
  bool petLayout, dragging;
  Rect ball;
  {
    MutexLock l(mu_);
    report = petView_.report;
    petLayout = placement_.isPetLayout;
    dragging = petView_.isDragging;
    ball = placement_.ball;
  }
  if (!report || dragging || petLayout == report->is_on) return false;
  auto screens = screensNow();
  if (!screens) return false;
  std::optional<settings::BallPosition> stored = store_.Snapshot().ball_position;
  settings::BallPosition remember;
  placement::Resolved r;
  bool docked = false;
  if (report->is_on) {
    r = placement::ResolveGround(stored, ball, *screens);
    if (stored) {
      double x = stored->side == "left" ? 0.0 : stored->side == "right" ? 1.0 : stored->x_ratio;
      remember = {stored->screen_id, "", 0, x, true};
    } else {
      remember = {placement::primaryScreen(*screens).id, "", 0, placement::kDefaultPlace, true};
    }
  } else {
    Point centre{ball.x + placement::Half(ball.width), ball.y + placement::Half(ball.height)};
    settings::BallPosition position = placement::PositionAt(centre, *screens);
    remember = position;
    if (stored && std::none_of(screens->begin(), screens->end(),
                               [&](const auto& s) { return s.id == stored->screen_id; })) {
      // Its monitor is away: when it comes back the ball goes to the bottom of its
      // range there, at the same horizontal place.
      remember = {stored->screen_id, "", 1.0, stored->x_ratio, false};
    }
    r = placement::Resolve(position, *screens);
    docked = !position.side.empty();
  }
  body_.rememberPosition(remember);
  placeBallAt(r.rect, report->is_on, docked, r.screen);
  log_.Info("按宠物模式开关直接换位",
            {{"to_pet", report->is_on}, {"screen", r.screen.id}, {"x", r.rect.x}, {"y", r.rect.y}});
  return true;
}

// ---------------------------------------------------------------- the cat's moves

std::int64_t BallWindow::beginMotion() {
  MutexLock l(mu_);
  return ++petView_.motionID;
}

bool BallWindow::moveCatFrame(Point topLeft, std::int64_t motion) {
  // Sixty times a second from the motion's own thread: nothing here allocates, and
  // the window moves without a round trip to the UI thread.
  MutexLock p(placing_);
  Rect ball, r;
  {
    MutexLock l(mu_);
    // Any placement since the motion began, a drag, or a pet that no longer runs in
    // this window's view ends the motion.
    if (motion != petView_.motionID || petView_.isDragging || !isPetRunningLocked()) return false;
    ball = Rect{topLeft.x, topLeft.y, placement_.ball.width, placement_.ball.height};
    r = ballWindowRect(ball, placement_.layoutSide, surface_, true, placement_.screen.scale);
  }
  if (!window_->MoveNow(Point{r.x, r.y}).ok()) return false;
  // The window is where this frame put it: a later placement compares with that.
  appliedBounds_ = r;
  MutexLock l(mu_);
  placement_.ball = ball;
  placement_.window = r;
  return true;
}

bool BallWindow::placeCatAt(Rect rect, const placement::Screen& screen) {
  // Without a screen there is no ground to put the cat on; it stays where it is.
  if (!(screen.scale > 0)) return false;
  bool allowed;
  {
    MutexLock p(placing_);
    {
      MutexLock l(mu_);
      allowed = isPetRunningLocked() && !petView_.isDragging;
    }
    if (allowed) placeBallAt(rect, true, false, screen);
  }
  if (allowed) yieldTo();
  return allowed;
}

}  // namespace cvl::windows
