/*
 * Runs the desktop cat as a state machine on one thread: posted inputs queue in the inbox, and run
 * takes them one at a time and hands each to its handler. The handlers change the pose, arm the
 * single timer, or start a walk or fall whose frames move the window through the body. Timer
 * expiries and motion ends come back as inputs through the same inbox, so they never interrupt a
 * handler. Stopping a motion is therefore two steps: stopMotion notes a cause, and onMotionDone
 * later reads it to decide what follows. Motions and timers carry numbers, so that late messages
 * from replaced ones are ignored.
 */
#include "pet/runtime.h"

#include <cstdlib>
#include <mutex>
#include <random>

#include "base/duration_text.h"
#include "base/thread_hints.h"

namespace cvl::pet {

using placement::Half;
using placement::Px;

namespace {

Point centreOf(Rect r) {
  return Point{r.x + Half(r.width), r.y + Half(r.height)};
}

// Inherits the call operator of each lambda, so std::visit picks the handler by input type; an
// input type that no handler accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The engine is shared by the whole process and a draw changes its state, so each draw is made
// under the lock.
double UniformRandom() {
  static Mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  MutexLock l(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(source);
}

// Keeps a reference to the idle clock, which must outlive the returned function. The limit is
// inclusive: exactly 600 s idle already counts as away.
std::function<bool()> AwayFrom(system::IdleClock& idle) {
  return [&idle] {
    Result<Duration> r = idle.IdleFor();
    return r.ok() && *r >= kAwayAfter;
  };
}

// Availability is asked on each call, so a service that becomes readable later is used from then
// on. The flag sits behind a shared pointer because std::function needs a copyable lambda, and
// copies must share one flag to warn only once.
std::function<bool()> LockedFrom(host::LockState& state, Logger& log) {
  auto said = std::make_shared<std::atomic<bool>>(false);
  return [&state, &log, said] {
    Status available = state.Available();
    if (available.ok()) return state.IsLocked();
    if (!said->exchange(true)) {
      log.Warn("读不到锁屏状态，猫按从不锁屏算", {{"error", available.error()}});
    }
    return false;
  };
}

// The body, clock and log are dereferenced here, so they must not be null. The thread starts last,
// once the gate holds the body and the missing functions have defaults, because the task may use
// them at once.
PetRuntime::PetRuntime(PetRuntimeDeps deps)
    : deps_(std::move(deps)),
      body_(*deps_.body),
      clock_(*deps_.clock),
      log_(*deps_.log),
      pace_(deps_.pace),
      inbox_(std::make_shared<PetInbox>(kPetInboxCapacity)),
      gate_(std::make_shared<BodyGate>()) {
  {
    MutexLock l(gate_->mu);
    gate_->body = deps_.body;
  }
  if (!deps_.isAway) deps_.isAway = [] { return false; };
  if (!deps_.isLocked) deps_.isLocked = [] { return false; };
  if (!deps_.random) deps_.random = UniformRandom;
  if (!deps_.startFrames) {
    Clock* clock = deps_.clock;
    deps_.startFrames = [clock](std::int64_t id, PetMotion motion, std::int64_t rate,
                                FrameStep step, FrameDone done) {
      return startPetFrames(*clock, id, std::move(motion), rate, std::move(step), std::move(done));
    };
  }
  thread_ = std::thread([this] {
    NameThisThread("cvl-pet");
    run();
  });
}

PetRuntime::~PetRuntime() {
  Stop();
}

// Only a full inbox is counted and logged; other refusals pass silently. fetch_add returns the old
// count, hence the added one: the first loss logs 1.
void PetRuntime::Post(PetInput input) {
  if (inbox_->TryPost(std::move(input)) != PetInbox::Offer::Full) return;
  std::int64_t count = dropped_.fetch_add(1) + 1;
  log_.Warn("宠物运行时的收件箱满了，丢了一条输入", {{"dropped", count}});
}

void PetRuntime::Pause(std::string_view reason, bool on) {
  Post(PetPauseInput{std::string(reason), on});
}

void PetRuntime::LogOnExit() {
  log_.Info("宠物运行时收件箱", {{"dropped", Dropped()}});
}

// The order matters: closing the inbox ends the loop in run, the join waits for the input in hand,
// and only then may this thread take over the task's role and touch its fields. call_once makes a
// second call, such as the destructor's after an explicit Stop, do nothing.
void PetRuntime::Stop() {
  std::call_once(stopped_, [this] {
    inbox_->Close();
    if (thread_.joinable()) {
      // A thread cannot join itself, so a call made on the task detaches it instead.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    // The task has ended, or is this thread (which then holds the role already).
    ThreadRoleScope after_task(task_);
    cancelTimer();
    if (motion_ && motion_->frames) motion_->frames->Stop();
    // Waits for a window move in progress, never for the frame thread.
    MutexLock l(gate_->mu);
    gate_->body = nullptr;
  });
}

bool PetRuntime::AwaitIdle(std::chrono::milliseconds patience) {
  return inbox_->AwaitIdle(patience);
}

// Done follows handle, so an input counts as finished only when all its effects on the state are
// in place.
void PetRuntime::run() {
  ThreadRoleScope on_task(task_);
  while (std::optional<PetInput> input = inbox_->Take()) {
    handle(*input);
    inbox_->Done();
  }
}

void PetRuntime::handle(PetInput& input) {
  std::visit(Overloaded{
                 [this](const PetReportInput& in) REQUIRES(task_) { onReport(in); },
                 [this](const PetPointerInput& in) REQUIRES(task_) { onPointer(in); },
                 [this](const PetPauseInput& in) REQUIRES(task_) { onPause(in); },
                 [this](const PetMoveLoopInput& in) REQUIRES(task_) { onMoveLoop(in); },
                 [this](const PetMotionDoneInput& in) REQUIRES(task_) {
                   onMotionDone(in.report);
                 },
                 [this](const PetRelocateInput&) REQUIRES(task_) { onRelocate(); },
                 [this](const PetTimerInput& in) REQUIRES(task_) { onTimer(in); },
                 [this](const PetShownInput& in) REQUIRES(task_) {
                   // The flag is part of isRunning, so it is changed inside onRunningChange, which
                   // freezes or restarts the cat if the answer flips.
                   onRunningChange(
                       [this, &in]() REQUIRES(task_) { isShownReady_ = in.isShownReady; });
                 },
             },
             input);
}

// --- building blocks ---

bool PetRuntime::isOn() const {
  return report_ && report_->is_on;
}

// Looks up with find, so that asking adds no entry; a reason never posted counts as not paused.
bool PetRuntime::isPaused(std::string_view reason) const {
  auto it = pauses_.find(reason);
  return it != pauses_.end() && it->second;
}

// Of the pause reasons only "sleep" stops the cat altogether; "menu" and "quick" merely keep it
// from walking, through canWalk.
bool PetRuntime::isRunning() const {
  return isOn() && isShownReady_ && !isPaused("sleep");
}

bool PetRuntime::isReduced() const {
  return report_ && report_->is_motion_reduced;
}

bool PetRuntime::hasPanel() const {
  return report_ && report_->has_panel;
}

// Guards walks for pleasure, new or resumed. The walk home to sleep has its own looser test in
// sleepAtHome.
bool PetRuntime::canWalk() {
  return isRunning() && !isHeld_ && !isReduced() && !isNear_ && !isPaused("quick") &&
         !isPaused("menu") && !hasPanel() && !deps_.isAway() && !deps_.isLocked();
}

// An empty string means the user is present; when both conditions hold, being away is the one
// named.
std::string PetRuntime::absentReason() {
  if (deps_.isAway()) return "离开电脑";
  if (deps_.isLocked()) return "锁屏";
  return "";
}

MonoTime PetRuntime::now() {
  return clock_.Monotonic();
}

// Returns a without drawing when the range is empty or reversed. The offset is truncated to whole
// ticks: with a = 10, b = 20 and r = 0.25 it is 2, giving 12. With r below 1 the result stays
// below b.
Duration PetRuntime::randomBetween(Duration a, Duration b) {
  if (a >= b) return a;
  double r = deps_.random();
  return a + Duration(static_cast<std::int64_t>(r * static_cast<double>((b - a).count())));
}

// There is one timer for all purposes, so arming replaces whatever was pending. The callback holds
// the inbox weakly and captures no runtime, so it does nothing once the inbox is gone.
void PetRuntime::armTimer(Duration d, PetTimerPurpose purpose) {
  cancelTimer();
  std::int64_t id = timerID_;
  std::weak_ptr<PetInbox> inbox = inbox_;
  timer_ = clock_.Schedule(d, [inbox, id, purpose] {
    // Waits for room: a timer's expiry is never lost (but gives up at shutdown).
    if (auto box = inbox.lock()) box->PostWaiting(PetTimerInput{id, purpose});
  });
}

// The number rises even when no timer is set, because an expiry may already wait in the inbox
// where Cancel cannot reach it. If timer 4 has expired but is unread, the number becomes 5 and
// onTimer discards the 4.
void PetRuntime::cancelTimer() {
  ++timerID_;
  if (timer_) clock_.Cancel(*timer_);
  timer_.reset();
}

// The pose is recorded even while the cat is not running. A walk is sent from here with the given
// facing, because beginWalk calls this before the new motion exists and emit would find none, or
// the previous one.
void PetRuntime::setPose(std::string pose, std::string_view facing, Duration cycle) {
  pose_ = std::move(pose);
  if (pose_ == "walk") {
    if (isRunning()) {
      body_.emitPose(
          BallPose{pose_, std::string(facing),
                   std::chrono::duration_cast<std::chrono::milliseconds>(cycle).count()});
    }
    return;
  }
  emit();
}

// Can repeat the current pose at any time: a walk's facing is worked out again from its end
// points, with equal x counting as right, as in beginWalk.
void PetRuntime::emit() {
  if (!isRunning() || pose_.empty()) return;
  if (pose_ == "walk" && motion_) {
    std::string facing = motion_->motion.To.x < motion_->motion.From.x ? "left" : "right";
    body_.emitPose(
        BallPose{pose_, facing,
                 std::chrono::duration_cast<std::chrono::milliseconds>(pace_.WalkCycle()).count()});
    return;
  }
  body_.emitPose(BallPose{pose_, "", 0});
}

// Wakes at whichever comes first, the next walk or the end of the waking time; onRhythm then tells
// which it was. With a walk due in 40 s and 25 s of SleepAfter left, the timer gets 25 s. A moment
// already past gives zero, not a negative delay.
void PetRuntime::sit() {
  setPose("sit");
  MonoTime t = now();
  Duration d = std::min(walkDueAt_ - t, awakeSince_ + pace_.SleepAfter - t);
  armTimer(std::max(d, Duration::zero()), PetTimerPurpose::timerRhythm);
}

// Keeps a walk time that still lies ahead and draws a new one only if it has passed, so a short
// interruption does not postpone the walk. afterWalk, by contrast, always draws a new rest.
void PetRuntime::backToSit() {
  MonoTime t = now();
  if (walkDueAt_ <= t) walkDueAt_ = t + randomBetween(pace_.RestMin, pace_.RestMax);
  sit();
}

void PetRuntime::afterWalk() {
  hasResume_ = false;
  headingHomeFor_.clear();
  walkDueAt_ = now() + randomBetween(pace_.RestMin, pace_.RestMax);
  sit();
}

void PetRuntime::enterRunning() {
  awakeSince_ = now();
  walkDueAt_ = awakeSince_ + randomBetween(pace_.RestMin, pace_.RestMax);
  hasResume_ = false;
  sit();
}

// The motion is only told to stop here; its end report still arrives and puts the cat on the
// ground, since onMotionDone asks isOn rather than isRunning.
void PetRuntime::freeze() {
  cancelTimer();
  hasResume_ = false;
  isHeld_ = false;
  headingHomeFor_.clear();
  stopMotion(PetStopCause::stopFreeze);
}

// The change must happen inside the callback, between the two readings, or the transition goes
// unnoticed. Coming back, the cat is first put on the ground, as it may have been frozen
// elsewhere.
void PetRuntime::onRunningChange(const std::function<void()>& change) {
  bool before = isRunning();
  change();
  bool after = isRunning();
  if (before && !after) {
    freeze();
  } else if (!before && after) {
    GroundSpot spot = spotBelowCat();
    body_.placeCatAt(spot.rect, spot.screen);
    enterRunning();
  }
}

// Leaves motion_ set until the end report is handled, so walking and falling stay true meanwhile.
// A later call overwrites the cause, and onMotionDone sees the last one.
void PetRuntime::stopMotion(PetStopCause cause) {
  if (!motion_) return;
  motion_->stopCause = cause;
  if (motion_->frames) motion_->frames->Stop();
}

bool PetRuntime::walking() const {
  return motion_ && motion_->motion.Kind == "walk";
}

bool PetRuntime::falling() const {
  return motion_ && motion_->motion.Kind == "fall";
}

// An interrupted walk keeps its target for resumeWalk, unless it was a walk home, which is given
// up. That test must come before headingHomeFor_ is cleared. The look pose is set before the
// walk's end is reported, so walkDone leaves the pose alone for stopLook.
void PetRuntime::lookUp() {
  awakeSince_ = now();
  if (walking()) {
    hasResume_ = headingHomeFor_.empty();
    resumeTargetX_ = motion_->motion.To.x;
    stopMotion(PetStopCause::stopLook);
  }
  headingHomeFor_.clear();
  setPose("look");
  armTimer(pace_.SleepAfter, PetTimerPurpose::timerRhythm);
}

void PetRuntime::wakeUp(std::string_view reason) {
  log_.Info("猫醒了", {{"reason", reason}});
  awakeSince_ = now();
  setPose("wake");
  armTimer(pace_.WakeFor, PetTimerPurpose::timerPoseOver);
}

void PetRuntime::goToSleep(std::string_view reason) {
  log_.Info("猫睡了", {{"reason", reason}});
  hasResume_ = false;
  headingHomeFor_.clear();
  setPose("sleep");
  armTimer(randomBetween(pace_.SleepMin, pace_.SleepMax), PetTimerPurpose::timerSleepOver);
}

void PetRuntime::land() {
  setPose("land");
  armTimer(pace_.LandFor, PetTimerPurpose::timerPoseOver);
}

// Replaces the pending timer with the linger one, whose expiry resumes an interrupted walk or
// returns to sitting. Nothing is armed while another hold remains.
void PetRuntime::lingerIfIdle() {
  if (isPaused("quick") || isPaused("menu") || hasPanel() || isNear_) return;
  if (pose_ == "sit" || pose_ == "look") armTimer(pace_.LookLinger, PetTimerPurpose::timerLinger);
}

// An open panel stops a walk but lets a fall finish; reduced motion ends both. Only the change
// from panel to no panel starts the linger, so repeated reports do not restart it.
void PetRuntime::applyHolds(bool hadPanel) {
  if (walking() && (hasPanel() || isReduced())) stopMotion(PetStopCause::stopHold);
  if (falling() && isReduced()) stopMotion(PetStopCause::stopHold);
  if (hadPanel && !hasPanel()) lingerIfIdle();
}

GroundSpot PetRuntime::spotBelowCat() {
  return body_.groundSpotBelow(centreOf(body_.BallRect()));
}

// --- inputs ---

void PetRuntime::onReport(const PetReportInput& in) {
  // Both must be read before report_ is replaced, since they describe the state before this
  // report.
  bool wasOn = isOn();
  bool hadPanel = hasPanel();
  report_ = in.report;
  if (!in.report.is_on) {
    if (wasOn) turnOff();
    return;
  }
  // The report is kept even so; when the cat starts running later, onRunningChange puts it on the
  // ground.
  if (!isRunning()) return;
  if (wasOn) {
    applyHolds(hadPanel);
    emit();
    return;
  }
  // The cat shifts sideways to its home column first and then falls straight down. With the ball
  // at (300, 200) and home at (900, 1000), the fall starts at (900, 200) and covers 800. The
  // rhythm times are set here because this path bypasses enterRunning.
  if (in.shouldFall) {
    GroundSpot home = body_.storedSpot();
    body_.rememberPosition(home.position);
    Rect cur = body_.BallRect();
    log_.Info("宠物模式打开，猫落到地面", {{"is_shift_first", home.rect.x != cur.x},
                                           {"from_x", cur.x},
                                           {"to_x", home.rect.x},
                                           {"ground_y", home.rect.y}});
    awakeSince_ = now();
    walkDueAt_ = awakeSince_ + randomBetween(pace_.RestMin, pace_.RestMax);
    startFall(Point{home.rect.x, cur.y}, home.rect, home.screen);
    return;
  }
  enterRunning();
}

// Called with the report already off, so a motion's end goes to matchLayoutToPet in onMotionDone.
// A walk is stopped to get there, a fall runs to its end, and a resting cat is changed back at
// once. A held cat is left to the ball window.
void PetRuntime::turnOff() {
  cancelTimer();
  pose_.clear();
  hasResume_ = false;
  headingHomeFor_.clear();
  if (isHeld_) {
    isHeld_ = false;
    log_.Info("宠物模式关掉，猫正被拎着，松手时球窗口按桌面版 C36 落位");
  } else if (walking()) {
    stopMotion(PetStopCause::stopTurnOff);
    log_.Info("宠物模式关掉，猫就地停下再按桌面版 C36 换回");
  } else if (falling()) {
    log_.Info("宠物模式关掉，猫落完再按桌面版 C36 换回");
  } else if (isShownReady_) {
    body_.matchLayoutToPet();
    log_.Info("宠物模式关掉，按桌面版 C36 换回");
  }
}

void PetRuntime::onPause(const PetPauseInput& in) {
  // System sleep changes isRunning, so it goes through onRunningChange; the other reasons only
  // hold the cat still.
  if (in.reason == "sleep") {
    if (isOn()) log_.Info("系统睡眠，宠物冻结或恢复", {{"is_asleep", in.isOn}});
    onRunningChange([this, &in]() REQUIRES(task_) { pauses_[in.reason] = in.isOn; });
    return;
  }
  // Stored before the running check, so a pause that begins while the cat is hidden still counts
  // when it appears.
  pauses_[in.reason] = in.isOn;
  if (!isRunning()) return;
  if (in.isOn) {
    awakeSince_ = now();
    if (walking()) stopMotion(PetStopCause::stopHold);
  } else {
    lingerIfIdle();
  }
}

// The flags are updated before the early return, so they are current when a held or hidden cat
// continues. A sleeping cat wakes only when pointed at, not when the pointer is merely near. In
// the look pose only a change of nearness moves the timer. Waking and landing ignore the pointer
// until timerPoseOver checks isNear_.
void PetRuntime::onPointer(const PetPointerInput& in) {
  bool wasNear = isNear_;
  isNear_ = in.isNear;
  isOver_ = in.isOver;
  if (!isRunning() || isHeld_) return;
  if (pose_ == "sleep") {
    if (isOver_) wakeUp("被指到");
  } else if (pose_ == "look") {
    if (isNear_ && !wasNear) {
      armTimer(pace_.SleepAfter, PetTimerPurpose::timerRhythm);
    } else if (!isNear_ && wasNear) {
      armTimer(pace_.LookLinger, PetTimerPurpose::timerLinger);
    }
  } else if (pose_ == "sit" || pose_ == "walk") {
    if (isNear_) lookUp();
  }
}

void PetRuntime::onTimer(const PetTimerInput& in) {
  // An old number marks an expiry that was replaced or cancelled while it waited in the inbox.
  if (in.id != timerID_ || !isRunning() || isHeld_) return;
  timer_.reset();
  switch (in.purpose) {
    case PetTimerPurpose::timerRhythm:
      onRhythm();
      break;
    case PetTimerPurpose::timerSleepOver: {
      std::string absent = absentReason();
      // Nobody is there to see it wake, so it sleeps another random period.
      if (!absent.empty()) {
        goToSleep("到点时" + absent + "，再睡一个周期");
      } else {
        wakeUp("到点");
      }
      break;
    }
    case PetTimerPurpose::timerPoseOver:
      if (isNear_) {
        lookUp();
      } else {
        backToSit();
      }
      break;
    case PetTimerPurpose::timerLinger:
      // The saved target is used only if walking is allowed right now; otherwise it is forgotten,
      // not kept for later.
      if (hasResume_ && canWalk()) {
        resumeWalk();
      } else {
        hasResume_ = false;
        backToSit();
      }
      break;
  }
}

// While looking, the cat never walks: it goes to sleep if the user is absent, or waits another
// SleepAfter. While sitting, absence comes first, then a due walk, and a full SleepAfter awake
// sends it home even with the user present.
void PetRuntime::onRhythm() {
  if (pose_ == "look") {
    std::string absent = absentReason();
    if (!absent.empty()) {
      sleepAtHome(absent);
    } else {
      armTimer(pace_.SleepAfter, PetTimerPurpose::timerRhythm);
    }
    return;
  }
  if (pose_ != "sit") return;
  MonoTime t = now();
  if (t - awakeSince_ < pace_.SleepAfter) {
    std::string absent = absentReason();
    if (!absent.empty()) {
      sleepAtHome(absent);
      return;
    }
    if (walkDueAt_ <= t && startWalk()) return;
    // Reached when the walk was due but could not start. Without a new time, sit would arm a zero
    // delay and this would repeat without pause.
    if (walkDueAt_ <= t) walkDueAt_ = t + randomBetween(pace_.RestMin, pace_.RestMax);
    sit();
    return;
  }
  sleepAtHome("醒着满 10 分钟");
}

bool PetRuntime::startWalk() {
  if (!canWalk()) return false;
  GroundSpot spot = spotBelowCat();
  double r1 = deps_.random();
  double r2 = deps_.random();
  PlannedWalk walk = pace_.PlanWalk(spot.rect, spot.screen, r1, r2);
  if (!walk.planned) return false;
  beginWalk(std::move(walk.motion), spot.screen);
  return true;
}

// The screen may have changed since the walk was interrupted, so the target is clamped to the
// current range. With a range of 0 to 1800, a target of 2000 becomes 1800; a cat at 1790 then has
// 10 left, and if that is below the scaled MinWalk it just sits.
void PetRuntime::resumeWalk() {
  hasResume_ = false;
  GroundSpot spot = spotBelowCat();
  placement::Range range = placement::horizontalRange(spot.screen);
  std::int64_t target = placement::Clamp(resumeTargetX_, range.min, range.max);
  if (std::llabs(target - spot.rect.x) <
      Px(static_cast<double>(pace_.MinWalk), spot.screen.scale)) {
    backToSit();
    return;
  }
  beginWalk(PetMotion{"walk", Point{spot.rect.x, spot.rect.y}, Point{target, spot.rect.y},
                      pace_.WalkSpeed * spot.screen.scale, 0},
            spot.screen);
}

// Has three outcomes: sleep on the spot when on home's ground line and closer than MinWalk, walk
// home, or be placed there directly when a walk is not possible.
void PetRuntime::sleepAtHome(std::string_view reason) {
  GroundSpot home = body_.storedSpot();
  GroundSpot here = spotBelowCat();
  if (here.rect.y == home.rect.y && std::llabs(here.rect.x - home.rect.x) <
                                        Px(static_cast<double>(pace_.MinWalk), home.screen.scale)) {
    goToSleep(reason);
    return;
  }
  // Being away does not forbid this walk, unlike in canWalk, because absence is one of the reasons
  // to go home. The cat must be on home's screen, since the walk is a straight horizontal line.
  bool mayWalk = home.screen.bounds.Contains(centreOf(here.rect)) && !isReduced() &&
                 !deps_.isLocked() && !isPaused("quick") && !isPaused("menu") && !hasPanel();
  if (!mayWalk) {
    body_.placeCatAt(home.rect, home.screen);
    goToSleep(reason);
    return;
  }
  log_.Info("猫回窝去睡", {{"reason", reason}, {"from_x", here.rect.x}, {"to_x", home.rect.x}});
  // Carries the reason through the walk: walkDone puts the cat to sleep on arrival only if this is
  // set.
  headingHomeFor_ = std::string(reason);
  beginWalk(PetMotion{"walk", Point{here.rect.x, here.rect.y}, Point{home.rect.x, here.rect.y},
                      pace_.WalkSpeed * home.screen.scale, 0},
            home.screen);
}

// The timer is cancelled so that no rhythm expiry acts in mid-walk; the motion's end report sets
// the next one.
void PetRuntime::beginWalk(PetMotion walk, const placement::Screen& screen) {
  cancelTimer();
  setPose("walk", walk.To.x >= walk.From.x ? "right" : "left", pace_.WalkCycle());
  startMotion(std::move(walk), std::nullopt, screen);
}

void PetRuntime::startFall(Point from, Rect landing, const placement::Screen& screen) {
  cancelTimer();
  if (isReduced()) {
    body_.placeCatAt(landing, screen);
    backToSit();
    return;
  }
  // y grows downwards, so a smaller y means above the ground. A start at or below the ground skips
  // the fall and goes straight to the landing pose.
  if (from.y < landing.y) {
    if (body_.placeCatAt(Rect{from.x, from.y, landing.width, landing.height}, screen)) {
      setPose("fall");
      startMotion(pace_.FallMotion(from, Point{landing.x, landing.y}, screen.scale), landing,
                  screen);
    } else {
      body_.matchLayoutToPet();
      backToSit();
    }
    return;
  }
  body_.placeCatAt(landing, screen);
  land();
}

void PetRuntime::startMotion(PetMotion motion, std::optional<Rect> landing,
                             const placement::Screen& screen) {
  // Only one motion moves the window: one that is still winding down is told to stop
  // (its steps are refused anyway, since its number is old).
  if (motion_ && motion_->frames) motion_->frames->Stop();
  // The number ties the window moves to this motion; the end report must carry the same one to be
  // accepted.
  std::int64_t id = body_.beginMotion();
  // The motion is copied, since it is moved into the frame loop below while this state still needs
  // it.
  motion_ = MotionState{id, nullptr, motion, landing, screen, PetStopCause::stopNone};
  std::shared_ptr<BodyGate> gate = gate_;
  // Runs outside the task, so it captures the gate and the number instead of the runtime. It
  // returns false once Stop has detached the body.
  FrameStep step = [gate, id](Point p) {
    MutexLock l(gate->mu);
    return gate->body != nullptr && gate->body->moveCatFrame(p, id);
  };
  std::weak_ptr<PetInbox> inbox = inbox_;
  FrameDone done = [inbox](PetMotionReport report) {
    // Waits for room: a motion's end is never lost (but gives up at shutdown).
    if (auto box = inbox.lock()) box->PostWaiting(PetMotionDoneInput{std::move(report)});
  };
  motion_->frames =
      deps_.startFrames(id, std::move(motion), pace_.FrameRate, std::move(step), std::move(done));
  // The end is handled directly, not posted, and onMotionDone clears motion_, so nothing after
  // this call may rely on it.
  if (!motion_->frames) {
    // No frame loop could start: the motion ends where it began.
    PetMotionReport report;
    report.MotionID = id;
    report.Motion = motion_->motion;
    report.End = motion_->motion.From;
    report.Reason = "stopped";
    onMotionDone(report);
  }
}

// A report from a replaced motion has another number and is dropped. The state is moved out and
// motion_ cleared first, because the handlers below may start a new motion, such as a fall after a
// relocation.
void PetRuntime::onMotionDone(const PetMotionReport& report) {
  if (!motion_ || motion_->id != report.MotionID) return;
  MotionState state = std::move(*motion_);
  motion_.reset();
  logMotion(state, report);
  // A lifted cat follows the user's hand, so it must not be placed on the ground here; the drop in
  // onMoveLoop does that.
  if (state.stopCause == PetStopCause::stopHeld || isHeld_) return;
  if (state.stopCause != PetStopCause::stopTurnOff && isOn()) {
    // The window moves were refused without the runtime having asked for a stop, so the cat is put
    // on the ground below its present place, and even a fall ends in sitting.
    if (report.Reason == "refused" && state.stopCause == PetStopCause::stopNone) {
      GroundSpot spot = spotBelowCat();
      body_.placeCatAt(spot.rect, spot.screen);
      afterWalk();
    } else if (state.motion.Kind == "fall") {
      fallDone(state, report);
    } else {
      walkDone(state, report);
    }
    return;
  }
  body_.matchLayoutToPet();
}

void PetRuntime::fallDone(const MotionState& state, const PetMotionReport& report) {
  if (state.stopCause == PetStopCause::stopRelocate) {
    relocateFalling();
  } else if (report.Reason == "arrived") {
    land();
  } else {
    // A fall cut short is finished in one jump to its landing place. The cat sits only if still
    // running, because a freeze also ends up here.
    body_.placeCatAt(state.landing.value_or(body_.BallRect()), state.screen);
    if (isRunning()) backToSit();
  }
}

void PetRuntime::walkDone(const MotionState& state, const PetMotionReport& report) {
  GroundSpot spot = spotBelowCat();
  body_.placeCatAt(spot.rect, spot.screen);
  // lookUp or freeze has already set the state that follows, so sitting down here would undo it.
  if (state.stopCause == PetStopCause::stopLook || state.stopCause == PetStopCause::stopFreeze) {
    return;
  }
  if (state.stopCause == PetStopCause::stopRelocate) {
    relocateResting();
    return;
  }
  if (!headingHomeFor_.empty() && report.Reason == "arrived") {
    // Copied because goToSleep takes a view and clears headingHomeFor_ itself.
    std::string reason = headingHomeFor_;
    goToSleep(reason);
  } else {
    afterWalk();
  }
}

// Lifting sets the held flag before the motion's end can be handled, and clears the resume target
// and the walk home, so neither survives the drop.
void PetRuntime::onMoveLoop(const PetMoveLoopInput& in) {
  if (!isRunning()) return;
  if (in.isEnter) {
    cancelTimer();
    isHeld_ = true;
    hasResume_ = false;
    headingHomeFor_.clear();
    awakeSince_ = now();
    heldSince_ = in.at;
    stopMotion(PetStopCause::stopHeld);
    setPose("held");
    return;
  }
  // A drop whose lift never arrived (it was dropped from a full inbox) was held for no time.
  if (!isHeld_) heldSince_ = in.at;
  isHeld_ = false;
  Point centre = body_.droppedCatCenter();
  GroundSpot spot = body_.groundSpotBelow(centre);
  body_.rememberPosition(spot.position);
  // Turns the dropped centre into a top edge: a centre at y 500 with height 120 gives 440, and
  // with ground at y 900 the cat falls 460. Sideways it goes straight to the spot's x.
  std::int64_t top = centre.y - Half(spot.rect.height);
  log_.Info("猫被拎起又放下", {{"held_for", DurationText(in.at - heldSince_)},
                               {"message_delay", DurationText(now() - in.at)},
                               {"drop_x", centre.x},
                               {"drop_y", centre.y},
                               {"screen", spot.position.screen_id},
                               {"is_fall", top < spot.rect.y && !isReduced()}});
  startFall(Point{spot.rect.x, top}, spot.rect, spot.screen);
}

// A moving cat is stopped first, and its new place is found when the end report arrives. A cat
// that is on but not running is just placed, without pose or motion.
void PetRuntime::onRelocate() {
  if (!isOn() || isHeld_) return;
  if (isRunning()) {
    if (motion_) {
      hasResume_ = false;
      headingHomeFor_.clear();
      stopMotion(PetStopCause::stopRelocate);
    } else {
      relocateResting();
    }
    return;
  }
  auto [rect, screen] = relocationGround();
  body_.placeCatAt(rect, screen);
}

// If the screen found does not contain the cat's centre, the cat has been left outside it, and the
// stored home is used instead.
std::pair<Rect, placement::Screen> PetRuntime::relocationGround() {
  Point centre = centreOf(body_.BallRect());
  GroundSpot spot = body_.groundSpotBelow(centre);
  if (spot.screen.bounds.Contains(centre)) return {spot.rect, spot.screen};
  GroundSpot home = body_.storedSpot();
  return {home.rect, home.screen};
}

void PetRuntime::relocateResting() {
  auto [rect, screen] = relocationGround();
  Rect cur = body_.BallRect();
  // It falls only if it is still on that screen and now hangs above the ground. A sleeping cat is
  // placed without falling, which would wake it.
  if (screen.bounds.Contains(centreOf(cur)) && cur.y < rect.y && pose_ != "sleep" && !isReduced()) {
    startFall(Point{rect.x, cur.y}, rect, screen);
    return;
  }
  body_.placeCatAt(rect, screen);
}

// Starts a new fall from the present height towards the new ground, or lands at once if the cat is
// already at or below it.
void PetRuntime::relocateFalling() {
  auto [rect, screen] = relocationGround();
  Rect cur = body_.BallRect();
  if (screen.bounds.Contains(centreOf(cur)) && cur.y < rect.y) {
    startFall(Point{rect.x, cur.y}, rect, screen);
    return;
  }
  body_.placeCatAt(rect, screen);
  land();
}

void PetRuntime::logMotion(const MotionState& state, const PetMotionReport& report) {
  Rect cur = body_.BallRect();
  Point centre = body_.droppedCatCenter();
  const PetMotion& m = report.Motion;
  std::string elapsed = DurationText(report.Elapsed);
  std::string lateP95 = DurationText(report.LateP95), lateMax = DurationText(report.LateMax);
  std::string stepP95 = DurationText(report.StepP95), stepMax = DurationText(report.StepMax);
  // How far the window really ended from the reported end, which is a top-left corner: a centre at
  // 460, end at 400 and width 120 give 460 - 400 - 60 = 0. onMotionDone logs before it places the
  // cat again, or the difference would be lost.
  std::int64_t dx = centre.x - report.End.x - Half(cur.width);
  std::int64_t dy = centre.y - report.End.y - Half(cur.height);
  std::string_view mover = body_.frameMover();
  if (state.motion.Kind == "walk") {
    log_.Info("猫走了一段", {{"from_x", m.From.x},
                             {"to_x", m.To.x},
                             {"end_x", report.End.x},
                             {"facing", m.Facing()},
                             {"reason", report.Reason},
                             {"elapsed", elapsed},
                             {"frame_rate", pace_.FrameRate},
                             {"mover", mover},
                             {"frames", report.Frames},
                             {"missed", report.Missed},
                             {"late_p95", lateP95},
                             {"late_max", lateMax},
                             {"step_p95", stepP95},
                             {"step_max", stepMax},
                             {"deviation_x", dx},
                             {"deviation_y", dy}});
  } else {
    log_.Info("猫落了一次", {{"x", m.To.x},
                             {"from_y", m.From.y},
                             {"ground_y", m.To.y},
                             {"drop", m.To.y - m.From.y},
                             {"reason", report.Reason},
                             {"elapsed", elapsed},
                             {"frame_rate", pace_.FrameRate},
                             {"mover", mover},
                             {"frames", report.Frames},
                             {"missed", report.Missed},
                             {"late_p95", lateP95},
                             {"late_max", lateMax},
                             {"step_p95", stepP95},
                             {"step_max", stepMax},
                             {"deviation_x", dx},
                             {"deviation_y", dy}});
  }
}

}  // namespace cvl::pet
