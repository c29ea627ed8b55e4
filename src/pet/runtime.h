#pragma once
// The desktop pet: the state machine that decides when the cat sits, looks up, walks,
// sleeps at home, wakes, is held and falls. It owns no window; it drives the ball
// window through its body and animates walks and falls with the frame pacer.
//
// One task reads the inputs from a bounded inbox and handles each to the end before the
// next, so the runtime's own fields need no lock. Other threads only post.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "host/lock_state.h"
#include "pet/body.h"
#include "pet/frames.h"
#include "pet/inbox.h"
#include "pet/pace.h"
#include "pet/port.h"
#include "system/idle.h"

namespace cvl::pet {

inline constexpr size_t kPetInboxCapacity = 256;

// Starts the frame loop of one motion (startPetFrames on the runtime's clock, unless a
// test puts its own).
using StartFrames = std::function<std::shared_ptr<PetFrames>(
    std::int64_t motionID, PetMotion motion, std::int64_t frameRate, FrameStep step,
    FrameDone done)>;

struct PetRuntimeDeps {
  PetBody* body = nullptr;
  Clock* clock = nullptr;
  Logger* log = nullptr;
  // The user is away (idle for at least 600 s).
  std::function<bool()> isAway;
  // The screen is locked (see LockedFrom).
  std::function<bool()> isLocked;
  PetPace pace = kPetPace;
  // Uniform in [0, 1); the process-wide source when absent.
  std::function<double()> random;
  StartFrames startFrames;
};

// A uniform random number in [0, 1) from the process-wide source.
double UniformRandom();

// "Away" after this long without keyboard or mouse.
inline constexpr Duration kAwayAfter = std::chrono::seconds(600);
// "Away" as the idle clock tells it; an idle time that cannot be read is not away.
std::function<bool()> AwayFrom(system::IdleClock& idle);

// "Locked" as the desktop's lock-state service reports it. Where the desktop tells
// nothing about locking, the screen counts as never locked, and the log says so once.
std::function<bool()> LockedFrom(host::LockState& state, Logger& log);

// Why a motion was stopped early.
enum class PetStopCause {
  stopNone = 0,
  stopLook = 1,
  stopHold = 2,
  stopFreeze = 3,
  stopTurnOff = 4,
  stopRelocate = 5,
  stopHeld = 6,
};

class PetRuntime final : public PetPort {
 public:
  // Starts the input task.
  explicit PetRuntime(PetRuntimeDeps deps);
  // Stops as Stop does.
  ~PetRuntime() override;
  PetRuntime(const PetRuntime&) = delete;
  PetRuntime& operator=(const PetRuntime&) = delete;

  // Offers an input without waiting; a full inbox drops it and counts it.
  void Post(PetInput input);
  void Pause(std::string_view reason, bool on) override;
  void Shown(bool shown) override { Post(PetShownInput{shown}); }
  void Report(const bridge::protocol::BallPetArgs& args, bool shouldFall) override {
    Post(PetReportInput{args, shouldFall});
  }
  void Pointer(bool near, bool over) override { Post(PetPointerInput{near, over}); }
  void MoveLoop(bool entering, MonoTime at) override { Post(PetMoveLoopInput{entering, at}); }
  void Relocate() override { Post(PetRelocateInput{}); }

  // Inputs lost because the inbox was full.
  std::int64_t Dropped() override { return dropped_.load(); }
  std::int64_t Dropped() const { return dropped_.load(); }
  // Logs the dropped count, at shutdown.
  void LogOnExit();
  // Closes the inbox (a post waiting for room gives up) and ends the task after the input
  // in hand. A motion in flight is told to stop and no longer moves the window, but its
  // thread is not waited for: it ends by itself at its next wait.
  void Stop();

  // Waits until every posted input has been handled; false after `patience`. For tests.
  bool AwaitIdle(std::chrono::milliseconds patience = std::chrono::seconds(30));

 private:
  struct MotionState {
    std::int64_t id = 0;
    std::shared_ptr<PetFrames> frames;
    PetMotion motion;
    std::optional<Rect> landing;  // where a fall ends; none for walks
    placement::Screen screen;
    PetStopCause stopCause = PetStopCause::stopNone;
  };
  // The body as frame threads see it: detached at shutdown, after which every step is
  // refused. A step holds the lock for one window move.
  struct BodyGate {
    Mutex mu;
    PetBody* body GUARDED_BY(mu);
  };

  void run();
  void handle(PetInput& input);

  // Inputs.
  void onReport(const PetReportInput& in);
  void turnOff();
  void onPause(const PetPauseInput& in);
  void onPointer(const PetPointerInput& in);
  void onTimer(const PetTimerInput& in);
  void onRhythm();
  void onMoveLoop(const PetMoveLoopInput& in);
  void onMotionDone(const PetMotionReport& report);
  void onRelocate();

  // Building blocks.
  bool isOn() const;
  bool isRunning() const;
  bool isPaused(std::string_view reason) const;
  bool isReduced() const;
  bool hasPanel() const;
  bool canWalk();
  std::string absentReason();
  MonoTime now();
  Duration randomBetween(Duration a, Duration b);
  void armTimer(Duration d, PetTimerPurpose purpose);
  void cancelTimer();
  void setPose(std::string pose, std::string_view facing = {}, Duration cycle = {});
  void emit();
  void sit();
  void backToSit();
  void afterWalk();
  void enterRunning();
  void freeze();
  void onRunningChange(const std::function<void()>& change);
  void lookUp();
  void wakeUp(std::string_view reason);
  void goToSleep(std::string_view reason);
  void land();
  void lingerIfIdle();
  void applyHolds(bool hadPanel);
  void stopMotion(PetStopCause cause);
  bool walking() const;
  bool falling() const;
  bool startWalk();
  void resumeWalk();
  void sleepAtHome(std::string_view reason);
  void beginWalk(PetMotion walk, const placement::Screen& screen);
  void startFall(Point from, Rect landing, const placement::Screen& screen);
  void startMotion(PetMotion motion, std::optional<Rect> landing, const placement::Screen& screen);
  void fallDone(const MotionState& state, const PetMotionReport& report);
  void walkDone(const MotionState& state, const PetMotionReport& report);
  std::pair<Rect, placement::Screen> relocationGround();
  void relocateResting();
  void relocateFalling();
  void logMotion(const MotionState& state, const PetMotionReport& report);
  GroundSpot spotBelowCat();

  PetRuntimeDeps deps_;
  PetBody& body_;
  Clock& clock_;
  Logger& log_;
  const PetPace pace_;
  std::shared_ptr<PetInbox> inbox_;
  std::shared_ptr<BodyGate> gate_;
  std::atomic<std::int64_t> dropped_{0};

  // Owned by the task (and by Stop after the task ended).
  std::optional<bridge::protocol::BallPetArgs> report_;
  bool isShownReady_ = false;
  std::map<std::string, bool, std::less<>> pauses_;
  bool isNear_ = false, isOver_ = false;
  bool isHeld_ = false;
  MonoTime heldSince_{};
  std::string pose_;
  MonoTime awakeSince_{};
  MonoTime walkDueAt_{};
  bool hasResume_ = false;
  std::int64_t resumeTargetX_ = 0;
  std::string headingHomeFor_;
  std::optional<TimerId> timer_;
  std::int64_t timerID_ = 0;
  std::optional<MotionState> motion_;

  std::once_flag stopped_;
  std::thread task_;
};

}  // namespace cvl::pet
