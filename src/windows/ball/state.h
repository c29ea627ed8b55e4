#pragma once
// The ball's state as three value records, and the decisions made from them. The
// window keeps the records under its lock and does what these functions say; they
// read nothing else, so they are checked without a window or a host.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/geometry.h"
#include "bridge/protocol/commands.h"
#include "placement/placement.h"
#include "system/fullscreen.h"

namespace cvl::windows {

// Where the ball is, and where its window was put.
struct Placement {
  Rect ball;                   // the ball's square in its normal place, physical px
  placement::Screen screen;    // the screen it was placed on
  std::string side = "right";  // the half of the work area it sits in
  std::string layoutSide;      // the side the page draws it at; follows `side`
  bool isDocked = false, isEdgeHidden = false, isPetLayout = false;
  Rect window;                  // where the window was put
  std::uint64_t moveEpoch = 0;  // counts the user's drags: the window moved since
};

// Whether the ball shows, and why not.
struct Visibility {
  // The reasons to keep it hidden ("setting", "temporary", "fullscreen"), each on or
  // off; kept sorted for the log.
  std::map<std::string, bool, std::less<>> concealed;
  bool isShown = false;
  bool isBubbleOnly = false;                // shown only for a bubble while otherwise hidden
  bool isVerified = false;                  // the page has passed its handshake
  bridge::protocol::BallStatusArgs report;  // the page's last status
};

// The pet as the ball sees it.
struct PetView {
  std::int64_t motionID = 0;  // the current motion; any placement starts a new one
  std::optional<bridge::protocol::BallPetArgs> report;  // the page's pet switch
  bool isShown = false;                 // the runtime was told the ball shows in mode "ready"
  bool isNear = false, isOver = false;  // the pointer, as the runtime was last told
  bool isDragging = false;              // the user holds the window
};

// The page modes in which the ball shows.
bool IsShowingMode(std::string_view mode);
// Whether a reason to hide is on.
bool IsConcealed(const Visibility& v, std::string_view reason);
// Whether the ball should show: a verified page in a showing mode, no reason to hide
// it, and a place to show it at (`isPlaced`: the ball has had a screen).
bool ShouldShow(const Visibility& v, bool isPlaced);

// What the window has to do for the ball to show as it should.
enum class VisibilityStep { Show, Hide, Nothing };
// Shown for a bubble only, the window shows or hides again either way: the bubble is
// over.
VisibilityStep Decide(const Visibility& v, bool isPlaced);

// Whether the cat runs: the pet is on, the ball shows and the page is ready.
bool IsPetRunning(const PetView& pet, const Visibility& v);
// Why the cat is frozen, for the log; empty when nothing holds it.
std::string FrozenReason(const Visibility& v);

// Whether the ball gives way to a full-screen program: an exclusive one anywhere, or
// a window that fills the screen the ball sits on.
bool ShouldYield(const system::FullscreenReport& report, const Placement& at, bool isPlaced);

}  // namespace cvl::windows
