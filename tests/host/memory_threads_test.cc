// The in-memory host calls back on the threads host.h names, as the desktop hosts do:
// a component tested here meets the same threads it meets on the desktop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/memory/memory_host.h"

namespace cvl::host::memory {
namespace {

TEST(MemoryHostThreads, CallbacksRunOnTheUiThreadAndCallsWithoutResultDoNotWaitForIt) {
  ManualExecutor tasks;
  std::thread::id native_on, second_on;
  AppOptions o;
  o.on_native_event = [&](const NativeEvent&) { native_on = std::this_thread::get_id(); };
  o.on_second_instance = [&](std::vector<std::string>, std::string) {
    second_on = std::this_thread::get_id();
  };
  MemoryApplication app(o, tasks);
  WindowOptions wo;
  wo.name = "ball";
  wo.width = 80;
  wo.height = 120;
  auto made = app.CreateWindow(wo);
  ASSERT_TRUE(made.ok());
  auto w = std::static_pointer_cast<MemoryWindow>(*made);
  std::thread::id hidden_on, suspended_on;
  w->OnEvent(WindowEvent::Hidden, [&] { hidden_on = std::this_thread::get_id(); });
  app.OnSuspend([&] { suspended_on = std::this_thread::get_id(); });

  std::promise<std::thread::id> started;
  app.OnStarted([&] { started.set_value(std::this_thread::get_id()); });
  std::thread loop([&] { ASSERT_TRUE(app.Run().ok()); });
  std::thread::id ui = started.get_future().get();
  ASSERT_NE(ui, std::this_thread::get_id());

  // The UI thread is busy: nothing below may wait for it.
  std::promise<void> release;
  app.PostToUi([busy = release.get_future().share()] { busy.wait(); });
  w->Hide();
  w->SetInputRegion(std::vector<InputShape>{{InputShape::Kind::Circle, 28, 28, 0, 0, 28}});
  app.RaiseNative({NativeEvent::Kind::DisplayChanged});
  app.Suspend();
  ASSERT_TRUE(w->MoveNow({300, 400}).ok());
  EXPECT_EQ(w->DirectMoves(), 1) << "the direct move went by the busy UI thread";
  app.SecondInstance({"--x"});
  release.set_value();

  // A call with a result waits behind what was queued, and sees it.
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(w->PhysicalBounds(), (Rect{300, 400, 80, 120}));
  ASSERT_TRUE(w->Region().has_value());
  EXPECT_EQ(w->Region()->size(), 1u);
  EXPECT_EQ(hidden_on, ui);
  EXPECT_EQ(native_on, ui);
  EXPECT_EQ(suspended_on, ui);
  EXPECT_EQ(second_on, std::thread::id()) << "a second instance is handled on a task";
  tasks.Drain();
  EXPECT_EQ(second_on, std::this_thread::get_id());

  app.Quit();
  loop.join();
  w->Close();
  EXPECT_FALSE(w->MoveNow({0, 0}).ok()) << "a closed window does not move";
}

}  // namespace
}  // namespace cvl::host::memory
