/*
 * Builds a runtime whose time, random draws, window and frame loops all belong to the test. A test
 * prepares the body, pace and draws, calls Make, then sends inputs or moves the clock; Send and
 * Step return only when the runtime is idle, so checks right after them see the finished result.
 * Motions are only noted in `started`, and the test plays their end through Finish. The mutex
 * covers what the runtime's callbacks share with the test thread.
 */
#pragma once
// A pet runtime on the manual clock, with fixed random draws, the fake window and frame
// loops that the test ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "pet/fake_body.h"
#include "pet/runtime.h"

namespace cvl::pet::testing {

// The callbacks given to the runtime capture this fixture, so the runtime must be gone before the
// other members are.
class PetRuntimeFixture : public ::testing::Test {
 protected:
  struct Started {
    std::int64_t id = 0;
    PetMotion motion;
    FrameDone done;
    std::shared_ptr<PetFrames> frames;
  };

  void SetUp() override { body.SetBall(Rect{900, 984, 56, 56}); }
  void TearDown() override {
    // Tests that build several runtimes in a loop call this too, to stop the old one before Make
    // replaces it. Does nothing before the first Make.
    if (rt) rt->Stop();
  }

  // `realFrames`: motions run on real frame threads, stepped by the manual clock.
  void Make(bool realFrames = false) {
    PetRuntimeDeps deps;
    deps.body = &body;
    deps.clock = &clock;
    deps.log = &log;
    deps.isAway = [this] { return away.load(); };
    deps.isLocked = [this] { return locked.load(); };
    // Handed over here, so a test that wants another pace changes it before Make. Draws and the
    // away, locked and failFrames flags are read at each call and may change later.
    deps.pace = pace;
    deps.random = [this] {
      MutexLock l(mu);
      // An empty queue gives 0.0, which means the shortest rest and the shortest walk.
      if (draws.empty()) return 0.0;
      double r = draws.front();
      draws.pop_front();
      return r;
    };
    if (!realFrames)
      deps.startFrames = [this](std::int64_t id, PetMotion motion, std::int64_t, FrameStep,
                                FrameDone done) {
        // A null result tells the runtime that no loop was started; nothing is added to `started`.
        if (failFrames) return std::shared_ptr<PetFrames>();
        auto frames = std::make_shared<PetFrames>();
        MutexLock l(mu);
        started.push_back(Started{id, std::move(motion), std::move(done), frames});
        return frames;
      };
    rt = std::make_unique<PetRuntime>(std::move(deps));
  }
  void Draw(std::initializer_list<double> values) {
    MutexLock l(mu);
    draws.insert(draws.end(), values);
  }
  void Settle() { ASSERT_TRUE(rt->AwaitIdle()); }
  void Step(Duration d) {
    clock.Advance(d);
    Settle();
  }
  void Send(PetInput in) {
    rt->Post(std::move(in));
    Settle();
  }
  void TurnOn(bool shouldFall = false, bool reduced = false) {
    // Needs no wait of its own: Send below settles both inputs.
    rt->Post(PetShownInput{true});
    Send(PetReportInput{{true, false, reduced}, shouldFall});
  }
  void TurnOff() { Send(PetReportInput{{false, false, false}, false}); }
  std::vector<Started> Motions() {
    MutexLock l(mu);
    return started;
  }
  Started LastMotion() {
    MutexLock l(mu);
    EXPECT_FALSE(started.empty());
    return started.empty() ? Started{} : started.back();
  }
  // Ends a motion as its frame loop would, the window at `end`.
  void Finish(const Started& m, std::string reason, std::optional<Point> end = std::nullopt) {
    PetMotionReport r;
    r.MotionID = m.id;
    r.Motion = m.motion;
    // Without `end`, an arrived motion ends at its target and any other where it began. Reads
    // `reason` before the next line moves it away.
    r.End = end.value_or(reason == "arrived" ? m.motion.To : m.motion.From);
    r.Reason = std::move(reason);
    r.Frames = 10;
    Rect ball = body.BallRect();
    // The window is moved before the report goes out, so the runtime finds the cat where the
    // report says. SetBall does this without counting a frame or a placement.
    body.SetBall(Rect{r.End.x, r.End.y, ball.width, ball.height});
    m.done(r);
    Settle();
  }
  std::vector<std::string> Logged(std::string_view msg) { return sink->Find(msg); }
  bool LoggedWith(std::string_view msg, std::string_view text) {
    for (const std::string& line : sink->Find(msg)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  FakeBody body;
  std::atomic<bool> away{false}, locked{false};
  std::atomic<bool> failFrames{false};  // no thread for a frame loop
  PetPace pace = kPetPace;
  Mutex mu;
  std::deque<double> draws GUARDED_BY(mu);
  std::vector<Started> started GUARDED_BY(mu);
  // Declared last and so destroyed first, while the body, clock and log it points to still exist.
  std::unique_ptr<PetRuntime> rt;
};

}  // namespace cvl::pet::testing
