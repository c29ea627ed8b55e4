// A page that toggles pet mode hundreds of times a second, and drags on top, against a
// runtime with real frame threads on the system clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "pet/fake_body.h"
#include "pet/runtime.h"

namespace cvl::pet::testing {
namespace {

struct Flood {
  SystemClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  FakeBody body;
  Mutex mu;
  struct Motion {
    std::shared_ptr<PetFrames> frames;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Motion> motions GUARDED_BY(mu);
  std::atomic<int> overlapping{0};
  std::unique_ptr<PetRuntime> rt;

  Flood() {
    body.SetBall(Rect{900, 984, 56, 56});
    body.DropAt(Point{900, 300}, /*sticky=*/true);  // every drop falls
    PetRuntimeDeps deps;
    deps.body = &body;
    deps.clock = &clock;
    deps.log = &log;
    deps.startFrames = [this](std::int64_t id, PetMotion motion, std::int64_t rate, FrameStep step,
                              FrameDone done) {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      {
        MutexLock l(mu);
        // Every earlier motion must be told to stop or be over before a new one starts.
        for (const Motion& m : motions) {
          if (!m.frames->IsStopped() && !m.finished->load()) ++overlapping;
        }
      }
      auto frames = startPetFrames(clock, id, std::move(motion), rate, std::move(step),
                                   [finished, done = std::move(done)](PetMotionReport r) {
                                     finished->store(true);
                                     done(std::move(r));
                                   });
      MutexLock l(mu);
      motions.push_back(Motion{frames, finished});
      return frames;
    };
    rt = std::make_unique<PetRuntime>(std::move(deps));
  }

  // `threads` pages each posting `each` toggles, drags and drops.
  void Toggle(int threads, int each) {
    std::vector<std::thread> pages;
    for (int t = 0; t < threads; ++t) {
      pages.emplace_back([this, each, t] {
        for (int i = 0; i < each; ++i) {
          switch ((i + t) % 5) {
            case 0:
              rt->Post(PetReportInput{{true, false, false}, true});
              break;
            case 1:
              rt->Post(PetMoveLoopInput{true, clock.Monotonic()});
              break;
            case 2:
              rt->Post(PetMoveLoopInput{false, clock.Monotonic()});
              break;
            case 3:
              rt->Post(PetReportInput{{false, false, false}, false});
              break;
            default:
              rt->Pause("quick", i % 2 == 0);
          }
        }
      });
    }
    for (auto& p : pages) p.join();
  }
};

TEST(PetRuntimeConcurrencyTest, FloodOfTogglesNeverBlocksNorOverlapsMotions) {
  Flood f;
  f.rt->Post(PetShownInput{true});
  f.Toggle(4, 500);
  ASSERT_TRUE(f.rt->AwaitIdle());
  {
    MutexLock l(f.mu);
    EXPECT_FALSE(f.motions.empty());
  }
  EXPECT_EQ(f.overlapping.load(), 0);
  f.rt->Stop();
  // No frame thread outlives the runtime for long: each ends at its next wait.
  EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
}

TEST(PetRuntimeConcurrencyTest, FloodWhileBusyStaysWithinTheInbox) {
  Flood f;
  f.body.HoldPoses(true);
  f.rt->Post(PetShownInput{true});
  f.rt->Post(PetReportInput{{true, false, false}, false});
  ASSERT_TRUE(f.body.AwaitHeldCalls(1));
  f.Toggle(4, 2500);  // returns although nothing is read meanwhile
  EXPECT_EQ(f.rt->Dropped(), 10'000 - static_cast<std::int64_t>(kPetInboxCapacity));
  f.body.HoldPoses(false);
  ASSERT_TRUE(f.rt->AwaitIdle());
  EXPECT_EQ(f.overlapping.load(), 0);
  f.rt->Stop();
  EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
}

TEST(PetRuntimeConcurrencyTest, StopDuringAFallLeavesNoFrameThread) {
  Flood f;
  f.body.SetBall(Rect{900, 100, 56, 56});
  f.rt->Post(PetShownInput{true});
  f.rt->Post(PetReportInput{{true, false, false}, true});
  ASSERT_TRUE(f.rt->AwaitIdle());
  {
    MutexLock l(f.mu);
    ASSERT_EQ(f.motions.size(), 1u);
  }
  f.rt.reset();  // never waits for the fall's thread
  EXPECT_TRUE(AwaitNoFrameThreads(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace cvl::pet::testing
