#pragma once
// A pet that does nothing, for the tests whose ball hosts no pet: the ball stays a ball.
#include <cstdint>
#include <string_view>

#include "pet/port.h"

namespace cvl::test_support {

class NullPet final : public pet::PetPort {
 public:
  void Pause(std::string_view, bool) override {}
  void Shown(bool) override {}
  void Report(const bridge::protocol::BallPetArgs&, bool) override {}
  void Pointer(bool, bool) override {}
  void MoveLoop(bool, MonoTime) override {}
  void Relocate() override {}
  std::int64_t Dropped() override { return 0; }
};

}  // namespace cvl::test_support
