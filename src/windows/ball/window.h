#pragma once
// The floating ball: a small frameless, transparent window on top of the others that
// shows the web application's ball page. The page draws the ball, its bubble and, in
// pet mode, the cat; this controller decides where the window sits, when it shows,
// which of its pixels take clicks, and how it follows the page's layout.
//
// The controller's methods sit in one file per concern:
//   window.cc     creation, handshake and reload, status, visibility, full-screen
//                 yielding
//   placement.cc  placement, the window rectangle and input region, the side settle
//   surface.cc    the page's surface, the bubble, opening the menu, the pet switch and
//                 the cat's moves and placements
//   edge.cc       the pointer watch, edge hiding and dragging
// What needs no window lives beside it: the shapes and rectangles in geometry.h, the
// menu's items in menu.h, and the pet's body in pet_body.h.
//
// Locks. `placing_` serialises every decision that moves, shows or hides the window
// and is held across the window-host calls of one placement; `mu_` guards the fields
// and is only held to read and write them. `placing_` comes before `mu_`, and a
// component that calls the ball under its own lock (the tray) takes that lock first.
// Neither is held while a timer or the pointer watch is stopped: stopping waits for
// an action in progress, which may be waiting for these very locks.
//
// The pet. The ball hosts its own pet runtime, whose body (BallPetBody) moves the
// window through the BallPlacer operations below: the runtime's task calls them, and
// each motion's frame thread calls moveCatFrame while it holds the runtime's gate (the lock that
// lets shutdown detach the body), so the gate comes before `placing_`. Nothing that holds
// `placing_` or `mu_` waits for the runtime: posting to it never blocks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "bridge/bridge.h"
#include "bridge/protocol/commands.h"
#include "bridge/status.h"
#include "host/host.h"
#include "pet/pace.h"
#include "pet/runtime.h"
#include "placement/placement.h"
#include "settings/store.h"
#include "system/fullscreen.h"
#include "system/idle.h"
#include "system/pointer.h"
#include "windows/ball/geometry.h"
#include "windows/ball/menu.h"
#include "windows/ball/pet_body.h"
#include "windows/ball/state.h"
#include "windows/focus.h"
#include "windows/page_hold.h"
#include "windows/ports.h"

namespace cvl::windows {

inline constexpr std::string_view kBallPath = "/life/desktop/ball";
inline constexpr std::string_view kBallTitle = "悬浮球";
inline constexpr Duration kBallHandshakeWait = std::chrono::seconds(15);
inline constexpr Duration kBallReloadMin = std::chrono::seconds(5);
inline constexpr Duration kBallReloadMax = std::chrono::seconds(60);
inline constexpr Duration kSideSettle = std::chrono::milliseconds(500);
inline constexpr Duration kBallPointerPoll = std::chrono::milliseconds(30);
inline constexpr double kNearRadius = 96;  // logical px from the ball's centre
inline constexpr Duration kAutohideDelay = std::chrono::seconds(3);
inline constexpr Duration kBubbleHold = std::chrono::seconds(5);
inline constexpr Duration kBubbleRecheck = std::chrono::seconds(1);

inline constexpr std::string_view kConcealSetting = "setting";
inline constexpr std::string_view kConcealTemporary = "temporary";
inline constexpr std::string_view kConcealFullscreen = "fullscreen";
inline constexpr std::string_view kHiddenTipTitle = "悬浮球已隐藏，可从托盘叫回";

struct BallWindowDeps {
  host::Application* app = nullptr;
  bridge::Bridge* bridge = nullptr;
  settings::SettingsStore* store = nullptr;
  bridge::ShellStatus* status = nullptr;
  FocusTracker* focus = nullptr;  // foreground hand-back; may be null
  system::PointerWatcher* pointer = nullptr;
  system::IdleClock* idle = nullptr;  // may be null
  Clock* clock = nullptr;
  Executor* tasks = nullptr;  // the end of a drag runs here
  Logger* log = nullptr;
  std::string startOrigin;
  // Holds the page's load until the main page is up; null: it loads at once. The
  // handshake watchdog counts from the load.
  PageHold* hold = nullptr;
  std::function<void(std::string_view title)> tip;  // may be null
  std::function<void(const std::string& path)> openMain;
  // Opens the ball's menu with these items and theme at a point (physical px).
  std::function<void(std::vector<MenuItem> items, std::string theme, Point at)> openMenu;
  std::function<void()> quit;
  // Where the pet inputs go in place of the ball's own pet runtime (tests); null: the
  // ball runs its runtime with itself as the body.
  std::shared_ptr<pet::PetPort> pet;
  // The own runtime's pace, and its random draws (the process-wide source when null).
  pet::PetPace petPace = pet::kPetPace;
  std::function<double()> petRandom;
  // Samples full-screen programs once a second on the clock (off in some tests).
  bool watchFullscreen = true;
};

class BallWindow final : public BallPort,
                         private BallPlacer,
                         public std::enable_shared_from_this<BallWindow> {
 public:
  static Result<std::shared_ptr<BallWindow>> New(BallWindowDeps deps);
  ~BallWindow() override;
  BallWindow(const BallWindow&) = delete;
  BallWindow& operator=(const BallWindow&) = delete;

  // --- BallPort ---
  bridge::protocol::BallStatusArgs Report() override EXCLUDES(mu_);
  void ApplyStatus(const bridge::protocol::BallStatusArgs& status) override EXCLUDES(placing_, mu_);
  void Conceal(std::string_view reason) override EXCLUDES(placing_, mu_);
  void Reveal(std::string_view reason) override EXCLUDES(placing_, mu_);
  void SetTemporarilyHidden(bool hidden) override EXCLUDES(placing_, mu_);
  bool IsTemporarilyHidden() override EXCLUDES(mu_);
  void Relocate() override EXCLUDES(placing_, mu_);
  bool OnMoveLoop(host::NativeHandle handle, bool entering) override EXCLUDES(placing_, mu_);
  bool OnActivate(host::NativeHandle handle, bool active, bool byClick) override;
  bool Emit(std::string_view name, bridge::protocol::Body body) override;
  void SetSurface(Size size, const std::vector<bridge::protocol::Hit>& hits) override
      EXCLUDES(placing_, mu_);
  void ShowBubbleAt(Rect at, const bridge::protocol::BubbleShowArgs& args) override
      EXCLUDES(placing_, mu_);
  Status OpenMenu(const std::vector<bridge::protocol::MenuAction>& actions,
                  const std::optional<std::string>& current) override EXCLUDES(placing_, mu_);
  void ApplyPet(const bridge::protocol::BallPetArgs& args) override EXCLUDES(placing_, mu_);
  // The ball square in its normal place; also the cat's square for the pet runtime.
  Rect BallRect() override EXCLUDES(mu_);
  Rect Bounds() override EXCLUDES(placing_, mu_);
  void LogOnExit() override;
  pet::PetPort& Pet() override { return *pet_; }

  // --- what the pet's body moves the window with ---
  std::int64_t beginMotion() override EXCLUDES(mu_);
  // One frame of a motion: a direct move of the window, no resize, no restack.
  bool moveCatFrame(Point topLeft, std::int64_t motion) override EXCLUDES(placing_, mu_);
  bool placeCatAt(Rect rect, const placement::Screen& screen) override EXCLUDES(placing_, mu_);
  void matchLayoutToPet() override EXCLUDES(placing_, mu_);

  // --- for the pointer watch and tests ---
  // One pointer sample (physical px).
  void onPointer(const system::PointerSample& sample) EXCLUDES(placing_, mu_);
  // The bubble's end, from its timer.
  void endBubble(std::uint64_t bubble) EXCLUDES(placing_, mu_);
  void onFullscreen(const system::FullscreenReport& report) EXCLUDES(placing_, mu_);
  // The end of a drag the ball handled itself, on a background task.
  void finishMove(bool petHandled, host::NativeHandle prior) EXCLUDES(placing_, mu_);

  const std::shared_ptr<host::Window>& window() const { return window_; }

  // What the tests and the benchmark look at: a copy of the three records, and what
  // the pointer watch, the surface and the reload back-off stand at.
  struct View {
    Placement placement;
    Visibility visibility;
    PetView pet;
    bool isWatchingPointer = false, isPassThrough = false;
    Size surface;
    Duration reloadDelay{};
    bool sideSettlePending = false;
  };
  View view() EXCLUDES(mu_);

 private:
  explicit BallWindow(BallWindowDeps deps);
  std::shared_ptr<pet::PetRuntime> makePetRuntime();

  // Handshake and reload.
  void waitForHandshake() EXCLUDES(mu_);
  void onWatchdog(std::uint64_t generation) EXCLUDES(mu_);
  void onHandshake(bool verified) EXCLUDES(placing_, mu_);

  // Visibility.
  void applyVisibility() EXCLUDES(placing_, mu_);
  bool applyVisibilityLocked() REQUIRES(placing_) EXCLUDES(mu_);
  bool isPetRunningLocked() REQUIRES(mu_);
  void yieldTo() EXCLUDES(placing_, mu_);

  // Placement.
  void placeBallAt(Rect rect, bool isPetLayout, bool isDocked, const placement::Screen& screen)
      REQUIRES(placing_) EXCLUDES(mu_);
  void placeWindow() REQUIRES(placing_) EXCLUDES(mu_);
  void settleSide(std::uint64_t generation) EXCLUDES(placing_, mu_);
  // The screens as the host reports them now; none while it reports no screen at all,
  // and then every placement is skipped until a screen is back.
  std::optional<std::vector<placement::Screen>> screensNow();
  // The screens for the pet's ground: those of now, else the one the ball was last
  // placed on (the cat stays where it is until a screen is back); empty before any.
  std::vector<placement::Screen> screensForPet() override EXCLUDES(mu_);
  std::optional<Point> centerInWindow() override EXCLUDES(mu_);
  void publishBall(std::optional<std::string> side, bool isEdgeHidden);

  // Surface and layout.
  bool matchLayoutLocked() REQUIRES(placing_) EXCLUDES(mu_);
  bool updatePassThrough(Point p) REQUIRES(placing_, mu_);

  // Pointer and edge.
  // Starts or stops the pointer watch to match whether the window shows now.
  void syncPointerWatch() EXCLUDES(placing_, mu_, watchMu_);
  void setEdgeHidden(bool hidden) REQUIRES(placing_) EXCLUDES(mu_);

  const BallWindowDeps deps_;
  host::Application& app_;
  bridge::Bridge& bridge_;
  settings::SettingsStore& store_;
  bridge::ShellStatus& status_;
  Clock& clock_;
  Logger& log_;
  // The ball as the pet's body, and the ball's own pet runtime that drives it, stopped
  // first when the ball goes; null when the deps gave a pet to post to instead.
  BallPetBody body_;
  std::shared_ptr<pet::PetRuntime> runtime_;
  std::shared_ptr<pet::PetPort> pet_;
  const std::string url_;
  std::shared_ptr<host::Window> window_;
  host::NativeHandle handle_ = 0;
  std::unique_ptr<system::FullscreenWatcher> fullscreen_;

  // Timers carry a generation under mu_: a run that is no longer current does nothing,
  // so they are re-armed under the lock and only stopped when the ball goes.
  Timer reload_;
  Timer sideSettle_;
  Timer bubbleEnd_;

  // Only syncPointerWatch takes it, before mu_ and never with placing_ held.
  Mutex watchMu_ ACQUIRED_BEFORE(mu_);
  std::function<void()> stopPointer_ GUARDED_BY(watchMu_);

  Mutex placing_ ACQUIRED_BEFORE(mu_);
  // What the window was last given, so that a repeated report changes nothing.
  std::optional<Rect> appliedBounds_ GUARDED_BY(placing_);
  std::optional<std::vector<host::InputShape>> appliedHits_ GUARDED_BY(placing_);
  std::uint64_t appliedMoveEpoch_ GUARDED_BY(placing_) = 0;
  std::atomic<bool> noScreens_{false};

  Mutex mu_;
  Placement placement_ GUARDED_BY(mu_);
  Visibility visibility_ GUARDED_BY(mu_);
  PetView petView_ GUARDED_BY(mu_);
  Rect bubbleAt_ GUARDED_BY(mu_);
  std::uint64_t bubble_ GUARDED_BY(mu_) = 0;  // the current bubble's number
  Size surface_ GUARDED_BY(mu_) = kBallSurface;
  std::vector<host::InputShape> hits_ GUARDED_BY(mu_);
  bool isPassThrough_ GUARDED_BY(mu_) = false;
  bool isPlaced_ GUARDED_BY(mu_) = false;    // placed once on some screen
  bool hasSurface_ GUARDED_BY(mu_) = false;  // the page has reported its surface
  // Hiding at this place was refused (another monitor continues the edge, or there is
  // no screen); the next placement asks again.
  bool isEdgeRefused_ GUARDED_BY(mu_) = false;
  std::uint64_t sideSettleGeneration_ GUARDED_BY(mu_) = 0;
  bool sideSettlePending_ GUARDED_BY(mu_) = false;
  // Whoever took the drag when it began drops it: the pet runtime or the ball.
  bool isDragByPet_ GUARDED_BY(mu_) = false;
  // A pet report came during the drag and waits for the drop.
  bool isPetReportHeld_ GUARDED_BY(mu_) = false;
  host::NativeHandle dragFrom_ GUARDED_BY(mu_) = 0;
  MonoTime lastNear_ GUARDED_BY(mu_){};
  MonoTime holdUntil_ GUARDED_BY(mu_){};
  bool isWatchingPointer_ GUARDED_BY(mu_) = false;
  system::FullscreenReport fullscreenReport_ GUARDED_BY(mu_);
  std::uint64_t reloadGeneration_ GUARDED_BY(mu_) = 0;
  Duration reloadDelay_ GUARDED_BY(mu_){};
};

inline Result<std::shared_ptr<BallWindow>> NewBallWindow(BallWindowDeps deps) {
  return BallWindow::New(std::move(deps));
}

}  // namespace cvl::windows
