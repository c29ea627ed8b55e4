/*
 * Answers the pet runtime from the ball's square, the screens and the stored position, and moves
 * no window. Both ground spots let the placement functions resolve a position against the screens,
 * and fall back to the ball's present square when there are none.
 */
#include "windows/ball/pet_body.h"

namespace cvl::windows {

Point BallPetBody::droppedCatCenter() {
  // The window's present centre wins over the recorded square, which serves only while the window
  // has no size.
  if (auto c = placer_.centerInWindow()) return *c;
  Rect ball = placer_.BallRect();
  return {ball.x + placement::Half(ball.width), ball.y + placement::Half(ball.height)};
}

void BallPetBody::emitPose(const pet::BallPose& pose) {
  placer_.Emit("ball.pose", pet::PoseBody(pose));
}

pet::GroundSpot BallPetBody::groundSpotBelow(Point p) {
  std::vector<placement::Screen> screens = placer_.screensForPet();
  if (screens.empty()) return pet::GroundSpot{{}, placer_.BallRect(), {}};
  placement::Resolved r = placement::Resolve(placement::GroundPositionAt(p, screens), screens);
  return pet::GroundSpot{r.position, r.rect, r.screen};
}

pet::GroundSpot BallPetBody::storedSpot() {
  std::vector<placement::Screen> screens = placer_.screensForPet();
  Rect ball = placer_.BallRect();
  std::optional<settings::BallPosition> stored = store_.Snapshot().ball_position;
  // Keeps the stored position as it is, where `groundSpotBelow` returns a default one.
  if (screens.empty()) return pet::GroundSpot{stored.value_or(settings::BallPosition{}), ball, {}};
  placement::Resolved r = placement::ResolveGround(stored, ball, screens);
  return pet::GroundSpot{r.position, r.rect, r.screen};
}

void BallPetBody::rememberPosition(const settings::BallPosition& position) {
  Status saved = store_.Change([&position](settings::Settings& s) { s.ball_position = position; });
  // A failed save is only logged; the caller gets no result and carries on.
  if (!saved.ok()) {
    log_.Warn("没记下球的新位置，下次启动回到原处", {{"error", saved.error()}});
  }
}

}  // namespace cvl::windows
