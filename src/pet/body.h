#pragma once
// What the pet runtime asks of the window that shows the cat (the ball window): where
// the cat is, where the ground is, moving and placing the window, telling the page
// which pose to draw, and remembering where the cat sits.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/geometry.h"
#include "bridge/protocol/message.h"
#include "placement/placement.h"
#include "settings/settings.h"

namespace cvl::pet {

// A place on the ground: the position to remember, the cat's square there and its screen.
struct GroundSpot {
  settings::BallPosition position;
  Rect rect;
  placement::Screen screen;
};

// The pose the page draws: "sit", "look", "walk", "fall", "land", "sleep", "wake" or
// "held". `facing` ("left" or "right") and `cycle_ms` (the walk cycle) only for walks.
struct BallPose {
  std::string pose;
  std::string facing;
  std::int64_t cycle_ms = 0;
  bool operator==(const BallPose&) const = default;
};

// The body of the "ball.pose" event: {"pose", "facing" unless empty, "cycle_ms" unless 0}.
bridge::protocol::Body PoseBody(const BallPose& pose);

// Called from the runtime's task, and `moveCatFrame` from a motion's frame thread. None
// of them may wait for the runtime (it may be the caller).
class PetBody {
 public:
  virtual ~PetBody() = default;
  // The cat's current square.
  virtual Rect BallRect() = 0;
  // A fresh motion number; any later placement of the window invalidates it.
  virtual std::int64_t beginMotion() = 0;
  // The centre of the cat as the window shows it now (after a drag).
  virtual Point droppedCatCenter() = 0;
  // Sends "ball.pose" to the page.
  virtual void emitPose(const BallPose& pose) = 0;
  // The ground place below a point.
  virtual GroundSpot groundSpotBelow(Point p) = 0;
  // Switches the window between ball and pet layout to match whether the pet is on.
  virtual void matchLayoutToPet() = 0;
  // One animation step of motion `motion`: the cat's square to `topLeft`. False when
  // refused (another motion or placement came since, a drag, or the pet is not running).
  virtual bool moveCatFrame(Point topLeft, std::int64_t motion) = 0;
  // Places the cat's square in pet layout; false when the window refuses.
  virtual bool placeCatAt(Rect rect, const placement::Screen& screen) = 0;
  // Stores the position in the settings.
  virtual void rememberPosition(const settings::BallPosition& position) = 0;
  // The cat's home: the stored position brought to the ground.
  virtual GroundSpot storedSpot() = 0;
  // What moves the window in a frame step, for the motion log.
  virtual std::string_view frameMover() { return "MoveNow"; }
};

}  // namespace cvl::pet
