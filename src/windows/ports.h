#pragma once
// What the application asks of the floating ball, the pet it hosts, the quick-entry
// window and the update dialog. The application reaches them only through these, so its own rules
// (what a ball status, a sleep or a display change leads to) hold whatever stands behind them, and
// tests give it fakes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/result.h"
#include "bridge/protocol/commands.h"
#include "bridge/protocol/message.h"
#include "bridge/status.h"
#include "host/host.h"

namespace cvl::windows {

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

// A pet runtime that does nothing: the ball stays a ball.
class NullPet final : public PetPort {
 public:
  void Pause(std::string_view, bool) override {}
  void Shown(bool) override {}
  void Report(const bridge::protocol::BallPetArgs&, bool) override {}
  void Pointer(bool, bool) override {}
  void MoveLoop(bool, MonoTime) override {}
  void Relocate() override {}
  std::int64_t Dropped() override { return 0; }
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
  // "temporary" set (true) or cleared (false): the ball menu hides, the tray calls back.
  virtual void SetTemporarilyHidden(bool hidden) = 0;
  virtual bool IsTemporarilyHidden() = 0;
  // Places the ball again on the screens as they are now.
  virtual void Relocate() = 0;
  // A window entered or left its move loop; false when it is not the ball's.
  virtual bool OnMoveLoop(host::NativeHandle handle, bool entering) = 0;
  // A window was activated or deactivated; false when it is not the ball's.
  virtual bool OnActivate(host::NativeHandle handle, bool active, bool byClick) = 0;
  // An event for the ball page; false when the page has not said hello.
  virtual bool Emit(std::string_view name, bridge::protocol::Body body) = 0;
  // The page's drawing surface (logical px) and its clickable shapes.
  virtual void SetSurface(Size size, const std::vector<bridge::protocol::Hit>& hits) = 0;
  // A bubble beside the quick-entry window at `at` (physical px), also while the ball
  // itself is hidden.
  virtual void ShowBubbleAt(Rect at, const bridge::protocol::BubbleShowArgs& args) = 0;
  // The ball's menu at the pointer; a failure (70102) when the actions do not fit the
  // sign-in state.
  virtual Status OpenMenu(const std::vector<bridge::protocol::MenuAction>& actions,
                          const std::optional<std::string>& current) = 0;
  virtual void ApplyPet(const bridge::protocol::BallPetArgs& args) = 0;
  // The ball square in its normal place (physical px).
  virtual Rect BallRect() = 0;
  // The last words at shutdown.
  virtual void LogOnExit() = 0;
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
  // The page's wanted size and the card it draws in it (a "rect" whose `r` is its
  // corner radius; absent: the page did not say), CSS pixels.
  virtual void Resize(Size size, std::optional<bridge::protocol::Hit> card) = 0;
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
  // Shows the dialog with the update state, starting a check.
  virtual void Open() = 0;
  // The notes of the running version, unless the dialog is already open.
  virtual void ShowReleaseNotes() = 0;
  // A new update state from a publication of the shell state.
  virtual void Refresh(const bridge::UpdateState& state) = 0;
  virtual void SetTheme(std::string_view theme) = 0;
  // A raw message from the dialog's page.
  virtual void Receive(std::string_view message, const std::optional<host::OriginInfo>& origin) = 0;
};

}  // namespace cvl::windows
