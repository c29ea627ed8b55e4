// The ball's pointer tick: what BallWindow does 33 times a second for as long as the
// ball shows. Measured in the steady states where nothing changes (the pointer far
// from a tucked ball, the pointer resting on the ball), with the heap allocations per
// tick counted; the whole poll as the pointer watcher runs it on the clock; and one
// frame of the cat's walk through the ball.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "bridge/status.h"
#include "host/memory/memory_host.h"
#include "pet/runtime.h"
#include "settings/store.h"
#include "support/handlers.h"
#include "support/scratch_dir.h"
#include "system/pointer.h"
#include "windows/ball/window.h"
#include "windows/focus.h"

// Every heap allocation of the program is counted, so a benchmark can tell how many
// its loop made.
namespace {
std::atomic<long long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace cvl {
namespace {

using host::memory::MemoryApplication;

class DiscardSink final : public LogSink {
 public:
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

constexpr const char* kOrigin = "https://life.example.com";

// A shown, verified ball at its default place (docked right on a 1920×1080 screen,
// centre at 1884, 681) with the page's hit circle.
struct BallWorld {
  BallWorld()
      : log(std::make_shared<DiscardSink>(), nullptr),
        app(MakeOptions(), tasks),
        loaded(settings::SettingsStore::Load(dir / "settings.json")),
        status(
            loaded.store.get(), false, std::nullopt, [] { return Result<bool>(false); }, clock,
            &log, [] { return Result<std::string>("desk"); }),
        focus(app, clock, log),
        pointer(app.desktop(), clock) {
    bridge = std::move(
        bridge::Bridge::New(kOrigin, &status, test_support::AllBound(), &log, &clock).value());
    windows::BallWindowDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.store = loaded.store.get();
    d.status = &status;
    d.focus = &focus;
    d.pointer = &pointer;
    d.clock = &clock;
    d.tasks = &tasks;
    d.log = &log;
    d.startOrigin = kOrigin;
    d.watchFullscreen = false;
    ball = windows::NewBallWindow(std::move(d)).value();
    auto w = app.Get("ball");
    w->SetKeepScripts(false);
    w->PostFromPage(R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"bbbbbbbbbbbbbbbbbbbbbb"}})");
    bridge::protocol::BallStatusArgs ready;
    ready.mode = "ready";
    ready.action_name = "任务";
    ready.due_tasks = 3;
    ready.due_soon = 0;
    ready.theme = "cozy";
    ball->ApplyStatus(ready);
    ball->SetSurface({80, 120}, {{"circle", 40, 60, 28, 0, 0}});
  }
  ~BallWorld() {
    ball.reset();
    status.Stop();
  }
  host::AppOptions MakeOptions() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                          std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return o;
  }

  cvl::testing::ScratchDir dir;
  ManualClock clock;
  Logger log;
  InlineExecutor tasks;
  MemoryApplication app;
  settings::Loaded loaded;
  bridge::ShellStatus status;
  windows::FocusTracker focus;
  system::PointerWatcher pointer;
  std::unique_ptr<bridge::Bridge> bridge;
  std::shared_ptr<windows::BallWindow> ball;
};

void RunTicks(benchmark::State& state, BallWorld& world, Point p) {
  system::PointerSample sample{p};
  for (int i = 0; i < 10; ++i) world.ball->onPointer(sample);  // into the steady state
  long long before = gAllocations.load();
  for (auto _ : state) world.ball->onPointer(sample);
  state.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}

// The pointer far away from a ball already tucked into the edge.
void BM_BallTickFarTucked(benchmark::State& state) {
  BallWorld world;
  world.app.fake_desktop().SetPointer({100, 100});
  world.clock.Advance(std::chrono::seconds(4));  // tucks after 3 s without the pointer near
  if (!world.ball->view().placement.isEdgeHidden) state.SkipWithError("the ball did not tuck");
  RunTicks(state, world, {100, 100});
}
BENCHMARK(BM_BallTickFarTucked);

// The pointer resting on the ball's circle.
void BM_BallTickOverTheBall(benchmark::State& state) {
  BallWorld world;
  RunTicks(state, world, {1884, 681});
  if (world.ball->view().isPassThrough) state.SkipWithError("not over the ball");
}
BENCHMARK(BM_BallTickOverTheBall);

// The whole poll as it runs every 30 ms: the clock's timer, the pointer read, the
// watcher's hand-out and the ball's tick. The in-memory clock and host make their
// own allocations here (a scheduled task per tick), which a real clock does as well.
void BM_BallPollThroughTheWatcher(benchmark::State& state) {
  BallWorld world;
  world.app.fake_desktop().SetPointer({1884, 681});
  world.clock.Advance(std::chrono::milliseconds(300));
  long long before = gAllocations.load();
  for (auto _ : state) world.clock.Advance(std::chrono::milliseconds(30));
  state.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BallPollThroughTheWatcher);

// One frame of a walk as the ball takes it from the motion's thread: the checks under
// its locks, the window rectangle and the direct move. Nothing may be allocated.
void BM_BallCatFrame(benchmark::State& state) {
  BallWorld world;
  world.ball->ApplyPet({true, false, false});
  auto& runtime = dynamic_cast<pet::PetRuntime&>(world.ball->Pet());
  if (!runtime.AwaitIdle() || !world.ball->view().placement.isPetLayout) {
    state.SkipWithError("the cat did not come out");
    return;
  }
  const Rect start = world.ball->BallRect();
  const std::int64_t motion = world.ball->beginMotion();
  std::int64_t x = start.x;
  long long before = gAllocations.load();
  for (auto _ : state) {
    x = x == start.x ? start.x - 1 : start.x;
    if (!world.ball->moveCatFrame(Point{x, start.y}, motion)) {
      state.SkipWithError("the frame was refused");
      break;
    }
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BallCatFrame);

}  // namespace
}  // namespace cvl
