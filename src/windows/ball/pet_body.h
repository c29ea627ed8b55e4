#pragma once
// The ball as the pet's body: what the pet runtime asks of the window that shows the
// cat. The answers that need only the ball's square, the screens and the settings are
// made here; moving and placing the window go to the window through `BallPlacer`, the
// few operations it lends the body.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "base/log.h"
#include "bridge/protocol/message.h"
#include "pet/body.h"
#include "placement/placement.h"
#include "settings/store.h"

namespace cvl::windows {

// What the pet body needs of the ball window.
class BallPlacer {
 public:
  virtual ~BallPlacer() = default;
  // The ball square in its normal place.
  virtual Rect BallRect() = 0;
  // The pet body operations of the same names (pet/body.h).
  virtual std::int64_t beginMotion() = 0;
  virtual bool moveCatFrame(Point topLeft, std::int64_t motion) = 0;
  virtual bool placeCatAt(Rect rect, const placement::Screen& screen) = 0;
  virtual void matchLayoutToPet() = 0;
  // The screens as the host reports them now, else the one the ball was last placed
  // on (the cat stays where it is until a screen is back); empty before any.
  virtual std::vector<placement::Screen> screensForPet() = 0;
  // The ball's centre as the window shows it now; none while the window has no size.
  virtual std::optional<Point> centerInWindow() = 0;
  // Sends an event to the ball's page.
  virtual bool Emit(std::string_view name, bridge::protocol::Body body) = 0;
};

class BallPetBody final : public pet::PetBody {
 public:
  BallPetBody(BallPlacer& placer, settings::SettingsStore& store, Logger& log)
      : placer_(placer), store_(store), log_(log) {}

  Rect BallRect() override { return placer_.BallRect(); }
  std::int64_t beginMotion() override { return placer_.beginMotion(); }
  Point droppedCatCenter() override;
  void emitPose(const pet::BallPose& pose) override;
  pet::GroundSpot groundSpotBelow(Point p) override;
  void matchLayoutToPet() override { placer_.matchLayoutToPet(); }
  bool moveCatFrame(Point topLeft, std::int64_t motion) override {
    return placer_.moveCatFrame(topLeft, motion);
  }
  bool placeCatAt(Rect rect, const placement::Screen& screen) override {
    return placer_.placeCatAt(rect, screen);
  }
  void rememberPosition(const settings::BallPosition& position) override;
  pet::GroundSpot storedSpot() override;

 private:
  BallPlacer& placer_;
  settings::SettingsStore& store_;
  Logger& log_;
};

}  // namespace cvl::windows
