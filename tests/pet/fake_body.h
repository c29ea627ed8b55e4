/*
 * Plays the window side of PetBody so that a test can drive a runtime and read back what it asked
 * for. The runtime's calls change or record state under one mutex, and the test thread sets the
 * next answers and copies the records under the same mutex. A motion takes its id from beginMotion
 * and must bring it with every moveCatFrame; a successful placement makes that id stale. HoldPoses
 * and AwaitHeldCalls work as a pair to keep the runtime's task blocked at a known point.
 */
#pragma once
// A window for the pet runtime to drive: one 1920 × 1080 screen with a 40 px task bar,
// a cat square that moves where it is placed, and a record of every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pet/body.h"
#include "placement/placement.h"

namespace cvl::pet::testing {

// The work area is 1040 high, so a 56 px cat on the ground has its top at 1040 - 56 = 984, the y
// the runtime tests expect.
inline placement::Screen TestScreen() {
  return placement::Screen{"s1", Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, 1.0, true};
}

class FakeBody final : public PetBody {
 public:
  FakeBody() : screens_{TestScreen()} {
    MutexLock l(mu_);
    ball_ = placement::ResolveGround(std::nullopt, Rect{}, screens_).rect;
  }

  Rect BallRect() override {
    MutexLock l(mu_);
    return ball_;
  }
  std::int64_t beginMotion() override {
    MutexLock l(mu_);
    // The first id is 1. Taking a new one makes moveCatFrame refuse frames that still carry an
    // older id.
    return ++motionID_;
  }
  Point droppedCatCenter() override {
    MutexLock l(mu_);
    if (dropAt_) return *dropAt_;
    // Without a DropAt the centre comes from the square itself: {900, 984, 56, 56} gives {928,
    // 1012}.
    return Point{ball_.x + ball_.width / 2, ball_.y + ball_.height / 2};
  }
  void emitPose(const BallPose& pose) override {
    MutexLock l(mu_);
    // Recorded before the wait, so LastPose already shows the pose the task is held on.
    poses_.push_back(pose);
    if (holdPoses_) {
      ++heldCalls_;
      entered_.NotifyAll();
      // Waiting gives up mu_, so the test can still read the records and call HoldPoses(false).
      released_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !holdPoses_; });
    }
  }
  GroundSpot groundSpotBelow(Point p) override {
    // Needs no lock: it reads only screens_, which is const.
    auto pos = placement::GroundPositionAt(p, screens_);
    auto r = placement::Resolve(pos, screens_);
    return GroundSpot{r.position, r.rect, r.screen};
  }
  void matchLayoutToPet() override {
    MutexLock l(mu_);
    ++layoutSwitches_;
  }
  bool moveCatFrame(Point p, std::int64_t motion) override {
    MutexLock l(mu_);
    // A refused frame changes nothing: the square, the move count and a pending DropAt point all
    // stay.
    if (motion != motionID_ || refuseMoves_) return false;
    ball_.x = p.x;
    ball_.y = p.y;
    if (!dropSticky_) dropAt_.reset();
    ++moves_;
    return true;
  }
  bool placeCatAt(Rect rect, const placement::Screen&) override {
    MutexLock l(mu_);
    // Noted before the refusal, so Places() also lists placements that were turned down.
    places_.push_back(rect);
    if (refusePlaces_) return false;
    ball_ = rect;
    if (!dropSticky_) dropAt_.reset();
    // Outdates the running motion: its later frames carry the old id and are refused.
    ++motionID_;
    return true;
  }
  void rememberPosition(const settings::BallPosition& position) override {
    MutexLock l(mu_);
    stored_ = position;
  }
  GroundSpot storedSpot() override {
    std::optional<settings::BallPosition> stored;
    Rect ball;
    {
      // Both values are copied in one locked step, and the placement code then runs without mu_
      // held.
      MutexLock l(mu_);
      stored = stored_;
      ball = ball_;
    }
    auto r = placement::ResolveGround(stored, ball, screens_);
    return GroundSpot{r.position, r.rect, r.screen};
  }

  // --- driving and reading ---
  void SetBall(Rect r) {
    MutexLock l(mu_);
    ball_ = r;
  }
  // Where the window shows the cat after a drag: until the window is next moved or
  // placed, or for good when `sticky`.
  void DropAt(Point p, bool sticky = false) {
    MutexLock l(mu_);
    dropAt_ = p;
    dropSticky_ = sticky;
  }
  void Store(settings::BallPosition p) {
    MutexLock l(mu_);
    stored_ = p;
  }
  std::optional<settings::BallPosition> Stored() {
    MutexLock l(mu_);
    return stored_;
  }
  void RefusePlaces(bool v) {
    MutexLock l(mu_);
    refusePlaces_ = v;
  }
  void RefuseMoves(bool v) {
    MutexLock l(mu_);
    refuseMoves_ = v;
  }
  std::vector<BallPose> Poses() {
    MutexLock l(mu_);
    return poses_;
  }
  std::string LastPose() {
    MutexLock l(mu_);
    return poses_.empty() ? "" : poses_.back().pose;
  }
  std::vector<Rect> Places() {
    MutexLock l(mu_);
    return places_;
  }
  int LayoutSwitches() {
    MutexLock l(mu_);
    return layoutSwitches_;
  }
  std::int64_t Moves() {
    MutexLock l(mu_);
    return moves_;
  }
  // While held, emitPose blocks the runtime's task (it stands for a busy task).
  void HoldPoses(bool hold) {
    {
      MutexLock l(mu_);
      holdPoses_ = hold;
    }
    released_.NotifyAll();
  }
  // Waits until the task is blocked in emitPose (`calls` times in all).
  bool AwaitHeldCalls(int calls) {
    // The count covers poses sent while held, over the object's whole life. Gives up with false
    // after 30 s of real time.
    MutexLock l(mu_);
    return entered_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                              [&]() NO_THREAD_SAFETY_ANALYSIS { return heldCalls_ >= calls; });
  }

 private:
  const std::vector<placement::Screen> screens_;
  Mutex mu_;
  CondVar released_, entered_;
  Rect ball_ GUARDED_BY(mu_);
  std::int64_t motionID_ GUARDED_BY(mu_) = 0;
  std::optional<Point> dropAt_ GUARDED_BY(mu_);
  bool dropSticky_ GUARDED_BY(mu_) = false;
  std::optional<settings::BallPosition> stored_ GUARDED_BY(mu_);
  bool refusePlaces_ GUARDED_BY(mu_) = false;
  bool refuseMoves_ GUARDED_BY(mu_) = false;
  bool holdPoses_ GUARDED_BY(mu_) = false;
  int heldCalls_ GUARDED_BY(mu_) = 0;
  std::vector<BallPose> poses_ GUARDED_BY(mu_);
  std::vector<Rect> places_ GUARDED_BY(mu_);
  int layoutSwitches_ GUARDED_BY(mu_) = 0;
  std::int64_t moves_ GUARDED_BY(mu_) = 0;
};

}  // namespace cvl::pet::testing
