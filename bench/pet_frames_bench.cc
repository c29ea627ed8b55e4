// One frame of a pet motion on the in-memory host: the pacing arithmetic, the point on
// the curve, the timed window move and the two measurements; and the system clock's
// sleep between frames. Both must allocate nothing: an allocation a frame is a pause
// waiting to happen 60 times a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/clock.h"
#include "host/memory/memory_host.h"
#include "pet/frames.h"
#include "pet/pace.h"

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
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

using pet::FramePacer;
using pet::PetMotion;

// An hour-long walk, so that the pacer seldom has to start again.
PetMotion longWalk() {
  return PetMotion{"walk", Point{0, 984}, Point{144'000, 984}, 40, 0};
}

void BM_PetFrameStep(benchmark::State& state) {
  InlineExecutor tasks;
  host::memory::MemoryApplication app(host::AppOptions{}, tasks);
  host::WindowOptions o;
  o.name = "ball";
  o.width = 80;
  o.height = 120;
  std::shared_ptr<host::Window> window = app.CreateWindow(o).value();
  ManualClock clock;
  const pet::FrameStep step = [&window](Point p) { return window->MoveNow(p).ok(); };
  MonoTime start = clock.Monotonic();
  auto pacer = std::make_unique<FramePacer>(1, longWalk(), 60, start);

  std::int64_t restarts = 0, setup = 0;
  std::int64_t before = allocations.load();
  for (auto _ : state) {
    if (!pacer->Frame(pacer->Deadline(), clock, step)) {
      state.PauseTiming();
      std::int64_t a = allocations.load();
      pacer = std::make_unique<FramePacer>(1, longWalk(), 60, start);
      setup += allocations.load() - a;
      ++restarts;
      state.ResumeTiming();
    }
  }
  std::int64_t perFrame = allocations.load() - before - setup;
  state.counters["allocations"] = static_cast<double>(perFrame);
  state.counters["restarts"] = static_cast<double>(restarts);
  if (perFrame != 0) state.SkipWithError("a frame step allocated");
}
BENCHMARK(BM_PetFrameStep);

// The wait between frames on the real clock, with the deadline already past (so only
// the path is timed, not the sleep).
void BM_SystemClockSleepUntilDue(benchmark::State& state) {
  SystemClock clock;
  Wakeup wakeup;
  std::int64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock.SleepUntil(clock.Monotonic() - Duration(1), wakeup));
  }
  std::int64_t n = allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(n);
  if (n != 0) state.SkipWithError("a sleep allocated");
}
BENCHMARK(BM_SystemClockSleepUntilDue);

// A whole one-second walk on the system clock, on its own thread: how late frames come
// here (the scheduler's share; the real window's move is measured under the desktop).
void BM_PetWalkOnSystemClock(benchmark::State& state) {
  InlineExecutor tasks;
  host::memory::MemoryApplication app(host::AppOptions{}, tasks);
  host::WindowOptions o;
  o.name = "ball";
  std::shared_ptr<host::Window> window = app.CreateWindow(o).value();
  SystemClock clock;
  pet::PetMotionReport last;
  for (auto _ : state) {
    Mutex mu;
    CondVar done;
    bool finished = false;
    pet::startPetFrames(
        clock, 1, PetMotion{"walk", Point{0, 984}, Point{40, 984}, 40, 0}, 60,
        [&window](Point p) { return window->MoveNow(p).ok(); },
        [&](pet::PetMotionReport r) {
          MutexLock l(mu);
          last = std::move(r);
          finished = true;
          done.NotifyAll();
        });
    MutexLock l(mu);
    done.Wait(mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return finished; });
  }
  pet::AwaitNoFrameThreads(std::chrono::seconds(30));
  auto us = [](Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["frames"] = static_cast<double>(last.Frames);
  state.counters["missed"] = static_cast<double>(last.Missed);
  state.counters["late_p95_us"] = us(last.LateP95);
  state.counters["late_max_us"] = us(last.LateMax);
  state.counters["step_p95_us"] = us(last.StepP95);
}
BENCHMARK(BM_PetWalkOnSystemClock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cvl
