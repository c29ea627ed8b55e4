#pragma once
// The frame pacer: steps one motion at a fixed frame rate on a thread of its own and
// measures how well it kept time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "pet/pace.h"

namespace cvl::pet {

// What the frame loop of one motion did.
struct PetMotionReport {
  std::int64_t MotionID = 0;
  PetMotion Motion;
  Point End;                      // the last point the window took (the start when none)
  std::string Reason;             // "arrived", "refused" or "stopped"
  std::int64_t Frames = 0;        // frames stepped
  std::int64_t Missed = 0;        // frames skipped because the loop was late
  Duration LateP95{}, LateMax{};  // how late frames came
  Duration StepP95{}, StepMax{};  // how long one window move took
  Duration Elapsed{};             // from the loop's start to its end
};

// One window move of a motion; false when the window refused it.
using FrameStep = std::function<bool(Point)>;
using FrameDone = std::function<void(PetMotionReport)>;

// A frame this late (or later) means the machine slept or the thread starved: the
// motion ends where it is.
inline constexpr Duration kFrameGiveUp = std::chrono::seconds(1);

// The pacing of one motion, apart from its thread, so that it can be driven with any
// times. Frame n is due at start + n × period; a late frame skips the whole periods it
// missed rather than replaying them.
class FramePacer {
 public:
  FramePacer(std::int64_t motionID, PetMotion motion, std::int64_t frameRate, MonoTime start);

  MonoTime Deadline() const { return start_ + next_ * period_; }
  // The frame due at Deadline(), taken at `now`: false when the motion has ended
  // (arrived, refused, or a second late). `clock` times the step.
  bool Frame(MonoTime now, Clock& clock, const FrameStep& step);
  // The report as of `now`; call once, after the last frame.
  PetMotionReport Finish(MonoTime now);

 private:
  PetMotionReport report_;
  MonoTime start_;
  Duration period_;
  std::int64_t next_ = 1;
  std::vector<Duration> late_;
  std::vector<Duration> steps_;
};

// The stop signal of one motion's frame loop.
class PetFrames {
 public:
  // Raises the stop signal; the loop notices it at its next wait. Later calls do nothing.
  void Stop() { wakeup_.Raise(); }
  bool IsStopped() { return wakeup_.IsRaised(); }

 private:
  friend std::shared_ptr<PetFrames> startPetFrames(Clock&, std::int64_t, PetMotion, std::int64_t,
                                                   FrameStep, FrameDone);
  Wakeup wakeup_;
};

// Starts the frame loop of a motion on a new thread, which it keeps from the first
// frame to the last. `done` runs exactly once, on that thread, with the report; `clock`
// and whatever `step` and `done` use must outlive the thread (see LiveFrameThreads).
// Null, and `done` never runs, when the system gives no thread.
std::shared_ptr<PetFrames> startPetFrames(Clock& clock, std::int64_t motionID, PetMotion motion,
                                          std::int64_t frameRate, FrameStep step, FrameDone done);

// Frame-loop threads of this process that have not ended yet.
std::int64_t LiveFrameThreads();
// Waits until no frame-loop thread is left; false when one still runs after `patience`.
bool AwaitNoFrameThreads(std::chrono::milliseconds patience);

}  // namespace cvl::pet
