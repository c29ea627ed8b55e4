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
#include "base/thread_role.h"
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
  void handle(PetInput& input) REQUIRES(task_);

  // Inputs.
  void onReport(const PetReportInput& in) REQUIRES(task_);
  void turnOff() REQUIRES(task_);
  void onPause(const PetPauseInput& in) REQUIRES(task_);
  void onPointer(const PetPointerInput& in) REQUIRES(task_);
  void onTimer(const PetTimerInput& in) REQUIRES(task_);
  void onRhythm() REQUIRES(task_);
  void onMoveLoop(const PetMoveLoopInput& in) REQUIRES(task_);
  void onMotionDone(const PetMotionReport& report) REQUIRES(task_);
  void onRelocate() REQUIRES(task_);

  // Building blocks.
  bool isOn() const REQUIRES(task_);
  bool isRunning() const REQUIRES(task_);
  bool isPaused(std::string_view reason) const REQUIRES(task_);
  bool isReduced() const REQUIRES(task_);
  bool hasPanel() const REQUIRES(task_);
  bool canWalk() REQUIRES(task_);
  std::string absentReason() REQUIRES(task_);
  MonoTime now() REQUIRES(task_);
  Duration randomBetween(Duration a, Duration b) REQUIRES(task_);
  void armTimer(Duration d, PetTimerPurpose purpose) REQUIRES(task_);
  void cancelTimer() REQUIRES(task_);
  void setPose(std::string pose, std::string_view facing = {}, Duration cycle = {})
      REQUIRES(task_);
  void emit() REQUIRES(task_);
  void sit() REQUIRES(task_);
  void backToSit() REQUIRES(task_);
  void afterWalk() REQUIRES(task_);
  void enterRunning() REQUIRES(task_);
  void freeze() REQUIRES(task_);
  void onRunningChange(const std::function<void()>& change) REQUIRES(task_);
  void lookUp() REQUIRES(task_);
  void wakeUp(std::string_view reason) REQUIRES(task_);
  void goToSleep(std::string_view reason) REQUIRES(task_);
  void land() REQUIRES(task_);
  void lingerIfIdle() REQUIRES(task_);
  void applyHolds(bool hadPanel) REQUIRES(task_);
  void stopMotion(PetStopCause cause) REQUIRES(task_);
  bool walking() const REQUIRES(task_);
  bool falling() const REQUIRES(task_);
  bool startWalk() REQUIRES(task_);
  void resumeWalk() REQUIRES(task_);
  void sleepAtHome(std::string_view reason) REQUIRES(task_);
  void beginWalk(PetMotion walk, const placement::Screen& screen) REQUIRES(task_);
  void startFall(Point from, Rect landing, const placement::Screen& screen) REQUIRES(task_);
  void startMotion(PetMotion motion, std::optional<Rect> landing,
                   const placement::Screen& screen) REQUIRES(task_);
  void fallDone(const MotionState& state, const PetMotionReport& report) REQUIRES(task_);
  void walkDone(const MotionState& state, const PetMotionReport& report) REQUIRES(task_);
  std::pair<Rect, placement::Screen> relocationGround() REQUIRES(task_);
  void relocateResting() REQUIRES(task_);
  void relocateFalling() REQUIRES(task_);
  void logMotion(const MotionState& state, const PetMotionReport& report) REQUIRES(task_);
  GroundSpot spotBelowCat() REQUIRES(task_);

  PetRuntimeDeps deps_;
  PetBody& body_;
  Clock& clock_;
  Logger& log_;
  const PetPace pace_;
  std::shared_ptr<PetInbox> inbox_;
  std::shared_ptr<BodyGate> gate_;
  std::atomic<std::int64_t> dropped_{0};

  // The role of the input task, held by the task while it runs and by Stop after it
  // ended: what it guards needs no lock.
  ThreadRole task_{"宠物任务之外碰了宠物的状态"};
  std::optional<bridge::protocol::BallPetArgs> report_ GUARDED_BY(task_);
  bool isShownReady_ GUARDED_BY(task_) = false;
  std::map<std::string, bool, std::less<>> pauses_ GUARDED_BY(task_);
  bool isNear_ GUARDED_BY(task_) = false;
  bool isOver_ GUARDED_BY(task_) = false;
  bool isHeld_ GUARDED_BY(task_) = false;
  MonoTime heldSince_ GUARDED_BY(task_) = {};
  std::string pose_ GUARDED_BY(task_);
  MonoTime awakeSince_ GUARDED_BY(task_) = {};
  MonoTime walkDueAt_ GUARDED_BY(task_) = {};
  bool hasResume_ GUARDED_BY(task_) = false;
  std::int64_t resumeTargetX_ GUARDED_BY(task_) = 0;
  std::string headingHomeFor_ GUARDED_BY(task_);
  std::optional<TimerId> timer_ GUARDED_BY(task_);
  std::int64_t timerID_ GUARDED_BY(task_) = 0;
  std::optional<MotionState> motion_ GUARDED_BY(task_);

  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace cvl::pet
