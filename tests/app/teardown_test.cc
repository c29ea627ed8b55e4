// The application taken down while one of its timers' actions is in progress: the
// destructor waits for the action, which may still use the application's parts.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_fixture.h"
#include "support/signal.h"

namespace cvl::app::testing {
namespace {

using cvl::testing::kForever;
using cvl::testing::kWouldHaveReturned;
using cvl::testing::Signal;
using namespace std::chrono_literals;

// The manual clock, except that reading the wall time on one chosen thread waits
// while the gate is closed. An action that logs reads the time, so it is held there,
// in the middle of its work.
class GatedClock final : public Clock {
 public:
  SysTime Now() override {
    {
      MutexLock l(mu_);
      if (closed_ && std::this_thread::get_id() == held_) {
        held.Raise();
        cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !closed_; });
      }
    }
    return inner_.Now();
  }
  MonoTime Monotonic() override { return inner_.Monotonic(); }
  TimerId Schedule(Duration delay, Task task) override {
    return inner_.Schedule(delay, std::move(task));
  }
  void Cancel(TimerId id) override { inner_.Cancel(id); }
  void Advance(Duration d) { inner_.Advance(d); }

  void CloseForThisThread() {
    MutexLock l(mu_);
    closed_ = true;
    held_ = std::this_thread::get_id();
  }
  void Open() {
    MutexLock l(mu_);
    closed_ = false;
    cv_.NotifyAll();
  }
  Signal held;  // a read is waiting at the gate

 private:
  ManualClock inner_;
  Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread::id held_ GUARDED_BY(mu_);
};

class TeardownTest : public ::testing::Test {
 protected:
  void BootStarted() {
    Deps d;
    d.clock = &clock;
    d.tasks = &tasks;
    d.cache_folder = [this]() -> Result<std::string> { return dir.path(); };
    d.host = [this](host::AppOptions o) -> Result<std::unique_ptr<host::Application>> {
      auto h = std::make_unique<StartOnlyHost>(std::move(o), tasks);
      mem = &h->mem();
      return std::unique_ptr<host::Application>(std::move(h));
    };
    app = std::make_unique<DesktopApp>(std::move(d));
    ASSERT_TRUE(app->Run().ok());
    tasks.Drain();
    mem->DrainUi();
    ASSERT_TRUE(app->isStarted());
  }

  cvl::testing::ScratchDir dir;
  GatedClock clock;
  ManualExecutor tasks;
  MemoryApplication* mem = nullptr;
  std::unique_ptr<DesktopApp> app;
};

TEST_F(TeardownTest, DestroyingTheAppWaitsForTheIdleSampleInProgress) {
  BootStarted();
  // Whatever falls due before the idle clock's first sample runs now, unheld.
  clock.Advance(system::kIdlePoll - 1ms);
  // The sample then fails and logs a warning through the application's logger.
  mem->fake_desktop().FailIdle("没有屏保扩展");
  std::thread clockThread([&] {
    clock.CloseForThisThread();
    clock.Advance(1ms);
  });
  ASSERT_TRUE(clock.held.WaitFor(kForever));

  Signal destroyed;
  std::thread owner([&] {
    app.reset();
    destroyed.Raise();
  });
  EXPECT_FALSE(destroyed.WaitFor(kWouldHaveReturned))
      << "the application went while its sample ran";
  clock.Open();
  owner.join();
  clockThread.join();
  EXPECT_TRUE(destroyed.Raised());
}

}  // namespace
}  // namespace cvl::app::testing
