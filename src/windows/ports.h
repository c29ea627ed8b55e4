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
#include "pet/port.h"

namespace cvl::windows {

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
  virtual pet::PetPort& Pet() = 0;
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
