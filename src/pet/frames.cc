/*
 * Runs a motion on a detached thread. The loop sleeps until the pacer's next deadline, lets Frame
 * move the window, and leaves on a stop signal or the first false; Finish's report then goes to
 * `done`. The pacer lives on that thread's stack and needs no lock, while the count of live
 * threads is shared by the process under its own mutex.
 */
#include "pet/frames.h"

#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/thread_hints.h"

namespace cvl::pet {

namespace {

// Counts the frame threads, so that shutdown and tests can tell none is left.
struct ThreadCount {
  Mutex mu;
  CondVar none;
  std::int64_t live GUARDED_BY(mu) = 0;
};

ThreadCount& threadCount() {
  static ThreadCount* count = new ThreadCount;  // outlives every detached thread
  return *count;
}

}  // namespace

FramePacer::FramePacer(std::int64_t motionID, PetMotion motion, std::int64_t frameRate,
                       MonoTime start)
    : start_(start), period_(PetPace{.FrameRate = frameRate}.FramePeriod()) {
  report_.MotionID = motionID;
  report_.End = motion.From;
  // Stays the reason unless Frame sets another, so it covers both a raised stop signal and a frame
  // that came too late.
  report_.Reason = "stopped";
  report_.Motion = std::move(motion);
  // Frames never outnumber the periods of the motion's length plus the last one, so the
  // lists never grow while the motion runs.
  auto frames = static_cast<size_t>(report_.Motion.Length() / period_) + 2;
  late_.reserve(frames);
  steps_.reserve(frames);
}

bool FramePacer::Frame(MonoTime now, Clock& clock, const FrameStep& step) {
  Duration late = now - Deadline();
  if (late >= kFrameGiveUp) return false;
  // At 60 frames a second a frame 40 ms late has missed two whole periods: next_ moves on by 2
  // here and by 1 below, so the next deadline is 50 ms after the old one, still ahead.
  if (late >= period_) {
    std::int64_t skipped = late / period_;
    report_.Missed += skipped;
    next_ += skipped;
  }
  // The point comes from the real time elapsed, not the frame number, so skipped frames do not
  // slow the cat down.
  auto [point, done] = report_.Motion.At(now - start_);
  MonoTime before = clock.Monotonic();
  bool accepted = step(point);
  steps_.push_back(clock.Monotonic() - before);
  late_.push_back(late);
  ++report_.Frames;
  if (!accepted) {
    report_.Reason = "refused";
    return false;
  }
  // Set only after the window accepted the point, so a refused step leaves the last place reached.
  report_.End = point;
  ++next_;
  if (done) {
    report_.Reason = "arrived";
    return false;
  }
  return true;
}

PetMotionReport FramePacer::Finish(MonoTime now) {
  report_.Elapsed = now - start_;
  std::tie(report_.LateP95, report_.LateMax) = p95AndMax(late_);
  std::tie(report_.StepP95, report_.StepMax) = p95AndMax(steps_);
  return report_;
}

std::shared_ptr<PetFrames> startPetFrames(Clock& clock, std::int64_t motionID, PetMotion motion,
                                          std::int64_t frameRate, FrameStep step, FrameDone done) {
  auto frames = std::make_shared<PetFrames>();
  {
    // Counted before the thread exists; otherwise a waiter could see zero while a thread is just
    // starting.
    ThreadCount& count = threadCount();
    MutexLock l(count.mu);
    ++count.live;
  }
  auto loop = [&clock, frames, motionID, motion = std::move(motion), frameRate,
               step = std::move(step), done = std::move(done)]() mutable {
    // A frame that comes late is a stutter the user sees.
    PreferPromptWakeups();
    NameThisThread("cvl-pet-frames");
    FramePacer pacer(motionID, std::move(motion), frameRate, clock.Monotonic());
    while (clock.SleepUntil(pacer.Deadline(), frames->wakeup_)) {
      if (!pacer.Frame(clock.Monotonic(), clock, step)) break;
    }
    done(pacer.Finish(clock.Monotonic()));
    // Whatever the callbacks captured is released before the count drops, so a waiter that sees
    // zero can destroy what they use.
    step = nullptr;
    done = nullptr;
    ThreadCount& count = threadCount();
    MutexLock l(count.mu);
    if (--count.live == 0) count.none.NotifyAll();
  };
  try {
    std::thread(std::move(loop)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the caller ends the motion itself.
    ThreadCount& count = threadCount();
    // The loop never ran, so its share of the count is given back here.
    MutexLock l(count.mu);
    if (--count.live == 0) count.none.NotifyAll();
    return nullptr;
  }
  return frames;
}

std::int64_t LiveFrameThreads() {
  ThreadCount& count = threadCount();
  MutexLock l(count.mu);
  return count.live;
}

bool AwaitNoFrameThreads(std::chrono::milliseconds patience) {
  ThreadCount& count = threadCount();
  MutexLock l(count.mu);
  return count.none.WaitUntil(count.mu, std::chrono::steady_clock::now() + patience,
                              [&count]() NO_THREAD_SAFETY_ANALYSIS { return count.live == 0; });
}

}  // namespace cvl::pet
