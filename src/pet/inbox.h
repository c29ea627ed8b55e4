#pragma once
// The pet runtime's inputs and the bounded inbox that carries them to its task.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "bridge/protocol/commands.h"
#include "pet/frames.h"

namespace cvl::pet {

enum class PetTimerPurpose : std::int64_t {
  timerRhythm = 0,
  timerSleepOver = 1,
  timerPoseOver = 2,
  timerLinger = 3,
};

// The page's pet report; `shouldFall` lets a cat that comes out fall to its home.
struct PetReportInput {
  bridge::protocol::BallPetArgs report;
  bool shouldFall = false;
};
struct PetPointerInput {
  bool isNear = false, isOver = false;
};
// A reason that holds the pet still: "sleep", "quick" or "menu".
struct PetPauseInput {
  std::string reason;
  bool isOn = false;
};
// The user began (isEnter) or ended dragging the window, at `at` (monotonic).
struct PetMoveLoopInput {
  bool isEnter = false;
  MonoTime at{};
};
struct PetMotionDoneInput {
  PetMotionReport report;
};
struct PetRelocateInput {};
struct PetTimerInput {
  std::int64_t id = 0;
  PetTimerPurpose purpose = PetTimerPurpose::timerRhythm;
};
// The ball window is shown and its mode is "ready".
struct PetShownInput {
  bool isShownReady = false;
};

using PetInput = std::variant<PetReportInput, PetPointerInput, PetPauseInput, PetMoveLoopInput,
                              PetMotionDoneInput, PetRelocateInput, PetTimerInput, PetShownInput>;

// A queue of fixed capacity between any number of posters and one reader. Its room is
// allocated once.
class PetInbox {
 public:
  explicit PetInbox(size_t capacity);

  enum class Offer { Taken, Full, Closed };
  // Never waits.
  Offer TryPost(PetInput input);
  // Waits for room; false when the inbox is closed before or while waiting.
  bool PostWaiting(PetInput input);
  // The next input, waiting for one; none once the inbox is closed (what is still queued
  // then is dropped). The reader calls Done when it has handled it.
  std::optional<PetInput> Take();
  void Done();
  // Refuses every later post and wakes every waiter.
  void Close();
  // Waits until the inbox is empty and the reader handles nothing; false after
  // `patience` of real time. For tests.
  bool AwaitIdle(std::chrono::milliseconds patience);
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar notEmpty_, notFull_, idle_;
  std::vector<std::optional<PetInput>> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool busy_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cvl::pet
