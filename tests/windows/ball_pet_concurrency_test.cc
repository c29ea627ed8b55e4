// The ball with its own pet runtime under contention: a cat that walks all the time
// (no rest between walks) while the page toggles pet mode, the pointer comes and goes,
// the window is dragged, hidden and shown, and the screens change, all at once on the
// real clock. Frame threads step the window through the runtime's gate, then the
// ball's `placing` and `mu`, while the other entry points take `placing` and `mu`
// themselves: under ThreadSanitizer this checks that order and the data; everywhere it
// checks that nothing hangs and that no frame thread outlives the ball.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ball_rig.h"
#include "pet/frames.h"
#include "windows/ball/window.h"

namespace cvl::windows {
namespace {

using namespace std::chrono_literals;

bool WaitUntilTrue(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BallPetConcurrency, AWalkingCatAndEveryEntryPointAtOnceSettleWithNoFrameThreadLeft) {
  BallRig rig;
  BallWindowDeps d = rig.Deps();
  d.watchFullscreen = false;
  // Short walks, one after the other.
  d.petPace.RestMin = d.petPace.RestMax = 1ms;
  d.petPace.WalkMin = d.petPace.WalkMax = 200ms;
  d.petPace.WalkSpeed = 400;
  auto ball = NewBallWindow(std::move(d)).value();
  auto w = rig.app.Get("ball");
  w->PostFromPage(kBallHello);
  bridge::protocol::BallStatusArgs ready;
  ready.mode = "ready";
  ready.action_name = "任务";
  ready.due_tasks = 1;
  ready.due_soon = 0;
  ready.theme = "cozy";
  ball->ApplyStatus(ready);
  ball->ApplyPet({true, false, false});
  // The cat is under way before the others join in.
  ASSERT_TRUE(WaitUntilTrue([&] { return w->DirectMoves() > 0; }, 30s));

  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ball->ApplyPet({i % 3 != 0, false, i % 7 == 0});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Rect b = ball->BallRect();
      ball->onPointer({{b.x + (i % 2 ? 20 : 400), b.y}});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      ball->OnMoveLoop(w->Handle(), true);
      w->SetPhysicalBounds({300 + i, 200, 80, 120});
      ball->OnMoveLoop(w->Handle(), false);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (i % 5 == 0) ball->Relocate();
      ball->SetTemporarilyHidden(i % 2 == 0);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ball->SetTemporarilyHidden(false);
  ball->ApplyPet({true, false, false});

  // It settles: the runtime catches up with its inbox, then the ball goes with a cat
  // under way, and no frame thread is left moving anything.
  auto& runtime = dynamic_cast<pet::PetRuntime&>(ball->Pet());
  EXPECT_TRUE(runtime.AwaitIdle(30s));
  EXPECT_LE(runtime.Dropped(), 4 * kRounds);
  rig.background.reset();
  ball.reset();
  EXPECT_TRUE(pet::AwaitNoFrameThreads(30s));
  rig.status.Stop();
}

}  // namespace
}  // namespace cvl::windows
