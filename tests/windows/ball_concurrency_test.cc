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

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/status.h"
#include "host/memory/memory_host.h"
#include "settings/store.h"
#include "support/handlers.h"
#include "support/scratch_dir.h"
#include "system/pointer.h"
#include "windows/ball_window.h"
#include "windows/focus.h"

namespace cvl::windows {
namespace {

using host::memory::MemoryApplication;

constexpr const char* kOrigin = "https://site.test";
constexpr const char* kHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"bbbbbbbbbbbbbbbbbbbbbb"}})";
constexpr const char* kBye = R"({"v":1,"id":2,"cmd":"bye"})";

TEST(BallConcurrency, EveryEntryPointAtOnceKeepsTheLockOrderAndSettles) {
  cvl::testing::ScratchDir dir;
  SystemClock clock;
  // Drops end on it; it goes before what they use.
  auto background = std::make_unique<ThreadPool>(2);
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, &clock);
  InlineExecutor tasks;
  std::unique_ptr<bridge::Bridge> bridge;
  host::AppOptions opts;
  opts.on_message = [&bridge](const std::shared_ptr<host::Window>& w, std::string m,
                              std::optional<host::OriginInfo> origin) {
    bridge->Receive(w, m, origin);
  };
  MemoryApplication app(opts, tasks);
  app.SetScreens({MemoryApplication::MakeScreen("a", 0, 0, 1920, 1080, 1.0, true),
                  MemoryApplication::MakeScreen("b", 1920, 0, 1280, 1024, 1.5)});
  app.fake_desktop().SetPointer({100, 100});
  FocusTracker focus(app, clock, log);
  system::PointerWatcher pointer(app.desktop(), clock);
  auto store = settings::SettingsStore::Load(dir / "settings.json").store;
  bridge::ShellStatus status(
      store.get(), false, std::nullopt, []() -> Result<bool> { return false; }, clock, &log,
      []() -> Result<std::string> { return std::string("pc"); });
  bridge = std::move(
      bridge::Bridge::New(kOrigin, &status, test_support::AllBound(), &log, &clock).value());

  BallWindowDeps d;
  d.app = &app;
  d.bridge = bridge.get();
  d.store = store.get();
  d.status = &status;
  d.focus = &focus;
  d.pointer = &pointer;
  d.clock = &clock;
  d.tasks = background.get();
  d.log = &log;
  d.startOrigin = kOrigin;
  std::atomic<int> menus{0};
  d.openMenu = [&menus](std::vector<MenuItem>, std::string, Point) { ++menus; };
  auto ball = NewBallWindow(std::move(d)).value();
  auto w = app.Get("ball");
  w->PostFromPage(kHello);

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
      app.fake_desktop().SetPointer({100 + i, 100});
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
        w->PostFromPage(kHello);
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

  background.reset();
  ball.reset();
  status.Stop();
}

}  // namespace
}  // namespace cvl::windows
