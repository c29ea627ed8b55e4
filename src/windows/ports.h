#pragma once
// What the application asks of the floating ball, the pet it hosts, the quick-entry
// window and the update dialog. The application reaches them only through these, so its own rules
// (what a ball status, a sleep or a display change leads to) hold whatever stands behind them, and
// tests give it fakes.
#include <cstdint>
#include <string_view>

#include "base/geometry.h"
#include "bridge/protocol/commands.h"
#include "bridge/protocol/message.h"
#include "host/host.h"

namespace cvl::windows {

// The pet runtime: holds the cat still for a reason ("sleep", "menu", "quick") while on.
class PetPort {
 public:
  virtual ~PetPort() = default;
  virtual void Pause(std::string_view reason, bool on) = 0;
};

class BallPort {
 public:
  virtual ~BallPort() = default;
  // The status the ball page reported last (zero before its first report).
  virtual bridge::protocol::BallStatusArgs Report() = 0;
  virtual void ApplyStatus(const bridge::protocol::BallStatusArgs& status) = 0;
  // A conceal reason ("setting", "temporary", "fullscreen") hides the ball until revealed.
  virtual void Conceal(std::string_view reason) = 0;
  virtual void Reveal(std::string_view reason) = 0;
  // Places the ball again on the screens as they are now.
  virtual void Relocate() = 0;
  // A window entered or left its move loop; false when it is not the ball's.
  virtual bool OnMoveLoop(host::NativeHandle handle, bool entering) = 0;
  // An event for the ball page; false when the page has not said hello.
  virtual bool Emit(std::string_view name, bridge::protocol::Body body) = 0;
  virtual PetPort& Pet() = 0;
  // Where the ball is now, physical pixels (the quick-entry window opens beside it).
  virtual Rect Bounds() = 0;
};

class QuickPort {
 public:
  virtual ~QuickPort() = default;
  // Creates the window once, so the first summon is quick.
  virtual void Preload() = 0;
  // Shows the window at `anchor` ("ball", "cursor", "last") and brings it to the front,
  // or hides it when it already is in front. `reason` is told to the page (may be
  // empty). `user_time` is the desktop's time stamp of the input that asked for it
  // (0: none), so the window manager lets the window come forward.
  virtual void Summon(std::string_view anchor, std::string_view reason,
                      std::uint64_t user_time = 0) = 0;
  // Hides the window; `shouldReturn` gives the foreground back to where the user was.
  virtual void Hide(bool shouldReturn) = 0;
  // The page holds unsaved input (or no longer does).
  virtual void SetHeld(bool held) = 0;
  virtual bool IsHeld() = 0;
  // The page's wanted size, CSS pixels.
  virtual void Resize(Size size) = 0;
  // Where the window was last placed or moved to, physical pixels.
  virtual Rect Bounds() = 0;
  // The user signed out: the page starts again.
  virtual void ReloadSignedOut() = 0;
  // Steps aside without handing the foreground back: the user goes on in the main window.
  virtual void CollapseForHandoff() = 0;
  // A window entered or left its move loop; false when it is not the quick-entry window.
  virtual bool OnMoveLoop(host::NativeHandle handle, bool entering) = 0;
  // A window was activated or deactivated; false when it is not the quick-entry window.
  virtual bool OnActivate(host::NativeHandle handle, bool active) = 0;
};

class UpdateDialogPort {
 public:
  virtual ~UpdateDialogPort() = default;
  // The notes of the running version, unless the dialog is already open.
  virtual void ShowReleaseNotes() = 0;
};

}  // namespace cvl::windows
