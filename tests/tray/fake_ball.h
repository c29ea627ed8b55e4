#pragma once
// A ball for the tray's tests: its report, its temporary hiding and how often the
// tray ended that hiding. Everything else does nothing.
#include "base/mutex.h"
#include "support/null_pet.h"
#include "windows/ports.h"

namespace cvl::tray::testing {

using bridge::protocol::BallStatusArgs;

// Only what the tray asks of the ball does something.
class TrayBall final : public windows::BallPort {
 public:
  BallStatusArgs Report() override {
    MutexLock l(mu_);
    return report;
  }
  void SetTemporarilyHidden(bool hidden) override {
    MutexLock l(mu_);
    reveals += hidden ? 0 : 1;
    temporary = hidden;
  }
  bool IsTemporarilyHidden() override {
    MutexLock l(mu_);
    return temporary;
  }
  void ApplyStatus(const BallStatusArgs&) override {}
  void Conceal(std::string_view) override {}
  void Reveal(std::string_view) override {}
  void Relocate() override {}
  bool OnMoveLoop(host::NativeHandle, bool) override { return false; }
  bool OnActivate(host::NativeHandle, bool, bool) override { return false; }
  bool Emit(std::string_view, bridge::protocol::Body) override { return false; }
  void SetSurface(Size, const std::vector<bridge::protocol::Hit>&) override {}
  void ShowBubbleAt(Rect, const bridge::protocol::BubbleShowArgs&) override {}
  Status OpenMenu(const std::vector<bridge::protocol::MenuAction>&,
                  const std::optional<std::string>&) override {
    return Ok();
  }
  void ApplyPet(const bridge::protocol::BallPetArgs&) override {}
  Rect BallRect() override { return {}; }
  void LogOnExit() override {}
  pet::PetPort& Pet() override { return pet; }
  Rect Bounds() override { return {}; }

  Mutex mu_;
  BallStatusArgs report GUARDED_BY(mu_);
  bool temporary GUARDED_BY(mu_) = false;
  int reveals GUARDED_BY(mu_) = 0;
  test_support::NullPet pet;
};

}  // namespace cvl::tray::testing
