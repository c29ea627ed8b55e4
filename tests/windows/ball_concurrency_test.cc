// The ball under contention: page commands, conceal and reveal, pointer ticks, drags,
// bubbles, relocations and the pet switch from many threads at once, with the real
// clock's timers and the pointer watch running. Under ThreadSanitizer this checks the
// lock order (`placing` before `mu`, and neither held while the pointer watch or a
// timer is stopped) as well as the data; everywhere it checks that nothing hangs and
// that the ball ends in the state the last change asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ball_rig.h"
#include "windows/ball/window.h"

namespace cvl::windows {
namespace {

constexpr const char* kBye = R"({"v":1,"id":2,"cmd":"bye"})";

TEST(BallConcurrency, EveryEntryPointAtOnceKeepsTheLockOrderAndSettles) {
  BallRig rig;
  BallWindowDeps d = rig.Deps();
  std::atomic<int> menus{0};
  d.openMenu = [&menus](std::vector<MenuItem>, std::string, Point) { ++menus; };
  auto ball = NewBallWindow(std::move(d)).value();
  auto w = rig.app.Get("ball");
  w->PostFromPage(kBallHello);

  bridge::protocol::BallStatusArgs ready;
  ready.mode = "ready";
  ready.action_name = "任务";
  ready.due_tasks = 1;
  ready.due_soon = 0;
  ready.theme = "cozy";
  bridge::protocol::BallStatusArgs readonly;
  readonly.mode = "readonly";

  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ball->ApplyStatus(i % 3 == 0 ? readonly : ready);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ball->SetTemporarilyHidden(i % 2 == 0);
      if (i % 10 == 0) ball->Conceal("setting");
      if (i % 10 == 5) ball->Reveal("setting");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      bridge::protocol::Hit h{"circle", i % 2 ? 20.0 : 60.0, 60, 18, 0, 0};
      ball->SetSurface({80, 120}, {h});
      (void)ball->OpenMenu({}, std::nullopt);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ball->onPointer({{1880 + (i % 7) * 20, 600 + (i % 5) * 30}});
      bridge::protocol::BubbleShowArgs b;
      b.text = "x";
      if (i % 15 == 0) ball->ShowBubbleAt({200, 200, 420, 320}, b);
      rig.app.fake_desktop().SetPointer({100 + i, 100});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ball->OnMoveLoop(w->Handle(), true);
      w->SetPhysicalBounds({(i % 2) ? 40 : 1800, 100 + i, 80, 120});
      ball->OnMoveLoop(w->Handle(), false);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 4 == 0) ball->Relocate();
      ball->ApplyPet({i % 2 == 0, false, false});
      if (i % 25 == 0) {
        w->PostFromPage(kBye);
        w->PostFromPage(kBallHello);
      }
      (void)ball->BallRect();
      (void)ball->Report();
    }
  });
  for (auto& t : threads) t.join();

  // The last word: shown as a ball. Whatever order the changes above finished in,
  // the window shows and the pointer is watched.
  ball->ApplyPet({false, false, false});
  ball->Reveal("setting");
  ball->SetTemporarilyHidden(false);
  ball->ApplyStatus(ready);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_TRUE(ball->view().isWatchingPointer);
  ball->SetTemporarilyHidden(true);
  EXPECT_FALSE(w->IsVisible());
  EXPECT_FALSE(ball->view().isWatchingPointer);

  rig.background.reset();
  ball.reset();
  rig.status.Stop();
}

}  // namespace
}  // namespace cvl::windows
