#pragma once
// What the application and the ball post to the pet. The runtime implements it here, so
// the pet needs nothing from the windows that post to it.
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "bridge/protocol/commands.h"

namespace cvl::pet {

// The pet runtime, as the application and the ball window post to it. Posting never
// blocks: the runtime works on its own task.
class PetPort {
 public:
  virtual ~PetPort() = default;
  // Holds the cat still for a reason ("sleep", "menu", "quick") while on.
  virtual void Pause(std::string_view reason, bool on) = 0;
  // The ball window shows (in mode "ready") or not: the cat may run or freezes.
  virtual void Shown(bool shown) = 0;
  // The page's pet switch; with `shouldFall` the cat falls from the ball onto its home.
  virtual void Report(const bridge::protocol::BallPetArgs& args, bool shouldFall) = 0;
  // The pointer is near the cat, or over one of its shapes.
  virtual void Pointer(bool near, bool over) = 0;
  // The user lifts the cat (entering) or drops it.
  virtual void MoveLoop(bool entering, MonoTime at) = 0;
  // The screens changed while the cat runs: it finds its place again.
  virtual void Relocate() = 0;
  // Inputs the runtime had to drop because its inbox was full.
  virtual std::int64_t Dropped() = 0;
};

}  // namespace cvl::pet
