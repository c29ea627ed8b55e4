// The D-Bus layer and what stands on it (lock state, sleep and wake-up) against fake
// peers on private message buses: nothing here touches the machine's own buses.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gtk/dbus_peer.h"
#include "gtk/host_fixture.h"
#include "host/gtk/bus.h"
#include "host/gtk/session_lock.h"
#include "host/services.h"

namespace cvl::host::gtk::testing {
namespace {

class SessionBus : public HostTest {
 protected:
  PrivateBus system_;
  PrivateBus session_;
};

TEST_F(SessionBus, LockStateFollowsLogindAndTheScreenSaver) {
  ASSERT_FALSE(system_.address().empty()) << "no dbus-daemon";
  // Whether logind knows this process's session or only the user's graphical one (a
  // program started by the user's service manager), the lock is that session's.
  for (bool knows_pid : {true, false}) {
    SCOPED_TRACE(knows_pid ? "session of the process" : "session of the user");
    ScopedEnv sys("DBUS_SYSTEM_BUS_ADDRESS", system_.address());
    ScopedEnv ses("DBUS_SESSION_BUS_ADDRESS", session_.address());
    FakeLogind logind(system_.address(), knows_pid);
    FakeScreenSaver saver(session_.address());
    ASSERT_TRUE(logind.ok() && saver.ok());
    Bus system(BusKind::System), session(BusKind::Session);
    SessionLockState lock(executor_, &logger_);
    int heard = 0;
    lock.OnChange([&] { ++heard; });
    lock.Start(system, session);
    // Both sources answered: logind after its calls (two, or four through the user).
    int calls = knows_pid ? 2 : 4;
    ASSERT_TRUE(Pump([&] { return lock.Available().ok() && logind.calls() >= calls; }, 5000));
    PumpFor(50);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(heard, 0);

    auto expect = [&](bool locked, int changes) {
      return Pump([&] { return lock.IsLocked() == locked && heard == changes; }, 5000);
    };
    logind.SetLocked(true);
    ASSERT_TRUE(expect(true, 1));
    logind.SetLocked(false);
    ASSERT_TRUE(expect(false, 2));
    saver.SetActive(true);
    ASSERT_TRUE(expect(true, 3));
    // Locked by either stays locked until both say otherwise: no change to report.
    // The two buses do not order their signals, so each is awaited in turn.
    logind.SetLocked(true);
    ASSERT_TRUE(Pump([&] { return lock.LockedByLogind(); }, 5000));
    saver.SetActive(false);
    ASSERT_TRUE(Pump([&] { return !lock.LockedByScreenSaver(); }, 5000));
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(heard, 3);
    logind.SetLocked(false);
    ASSERT_TRUE(expect(false, 4));
    lock.Stop();
  }
  EXPECT_EQ(Logged("读不到锁屏状态"), 0);
}

// Without an address in the environment the session bus is looked for (and, on a
// display, may be started) away from the UI thread; the answer still arrives on it.
TEST_F(SessionBus, ASessionBusWithoutAnAddressIsFoundOrReportedMissing) {
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS");
  // No display: the lookup may not start a bus daemon of the machine's.
  ScopedEnv no_display("DISPLAY");
  // GLib looks in its runtime folder, read once per process: the test's private one.
  const std::string runtime = g_get_user_runtime_dir();
  const char* ours = std::getenv("XDG_RUNTIME_DIR");
  if (ours == nullptr || runtime != ours) GTEST_SKIP() << "runtime folder not the test's own";
  const std::string socket = runtime + "/bus";
  ASSERT_NE(access(socket.c_str(), F_OK), 0) << "a bus already listens at " << socket;

  struct Outcome {
    int ready = 0, failed = 0;
    std::string why;
  };
  auto wait_for = [&](Bus& bus, Outcome& out) {
    std::thread::id ui = std::this_thread::get_id();
    bool same_thread = true;
    bus.WhenReady(
        [&] {
          ++out.ready;
          same_thread = std::this_thread::get_id() == ui;
        },
        [&](const Error& e) {
          ++out.failed;
          out.why = e.text();
          same_thread = std::this_thread::get_id() == ui;
        });
    bool answered = Pump([&] { return out.ready + out.failed > 0; }, 10000);
    EXPECT_TRUE(same_thread);
    return answered;
  };

  {
    SCOPED_TRACE("no bus in the runtime folder");
    Bus bus(BusKind::Session);
    Outcome out;
    ASSERT_TRUE(wait_for(bus, out));
    EXPECT_EQ(out.failed, 1);
    EXPECT_FALSE(bus.IsUp());
    EXPECT_NE(out.why.find("连会话总线"), std::string::npos) << out.why;
  }
  {
    // A bus gone before its lookup ended calls nobody back.
    auto bus = std::make_unique<Bus>(BusKind::Session);
    int called = 0;
    bus->WhenReady([&] { ++called; }, [&](const Error&) { ++called; });
    bus.reset();
    PumpFor(200);
    EXPECT_EQ(called, 0);
  }
  PrivateBus user_bus("unix:path=" + socket);
  ASSERT_FALSE(user_bus.address().empty()) << "no dbus-daemon";
  {
    SCOPED_TRACE("the user's bus in the runtime folder");
    Bus bus(BusKind::Session);
    Outcome out;
    ASSERT_TRUE(wait_for(bus, out));
    EXPECT_EQ(out.ready, 1) << out.why;
    EXPECT_TRUE(bus.IsUp());
  }
}

TEST_F(SessionBus, WithNeitherSourceNeverLockedLoggedOnceAndALaterScreenSaverIsAsked) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  // No system bus at all, and a session bus where no screen saver runs yet.
  ScopedEnv sys("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cvl-test-bus");
  ScopedEnv ses("DBUS_SESSION_BUS_ADDRESS", session_.address());
  Bus system(BusKind::System), session(BusKind::Session);
  SessionLockState lock(executor_, &logger_);
  lock.Start(system, session);
  ASSERT_TRUE(Pump([&] { return Logged("读不到锁屏状态") == 1; }, 5000));
  Status why = lock.Available();
  ASSERT_FALSE(why.ok());
  EXPECT_NE(why.error().text().find("屏保"), std::string::npos) << why.error().text();
  EXPECT_FALSE(lock.IsLocked());

  FakeScreenSaver saver(session_.address());
  ASSERT_TRUE(saver.ok());
  ASSERT_TRUE(Pump([&] { return lock.Available().ok(); }, 5000));
  saver.SetActive(true);
  ASSERT_TRUE(Pump([&] { return lock.IsLocked(); }, 5000));
  lock.Stop();
  EXPECT_EQ(Logged("读不到锁屏状态"), 1) << "logged once";
}

TEST_F(SessionBus, SleepWakeAndLockReachTheRunningApplication) {
  ASSERT_FALSE(system_.address().empty()) << "no dbus-daemon";
  ScopedEnv sys("DBUS_SYSTEM_BUS_ADDRESS", system_.address());
  ScopedEnv ses("DBUS_SESSION_BUS_ADDRESS", session_.address());
  FakeLogind logind(system_.address(), true);
  ASSERT_TRUE(logind.ok());
  MakeApp();
  std::vector<std::string> order;
  std::thread::id ui = std::this_thread::get_id(), suspended_on, resumed_on;
  app_->OnSuspend([&] {
    order.push_back("suspend");
    suspended_on = std::this_thread::get_id();
  });
  app_->OnResume([&] {
    order.push_back("resume");
    resumed_on = std::this_thread::get_id();
  });
  LockState& lock = app_->services().lock_state;
  // Signals sent before the application subscribed are lost, as they would be on a
  // real bus: the fake repeats each until it was heard.
  struct Driver {
    Application* app;
    FakeLogind* logind;
    LockState* lock;
    std::vector<std::string>* order;
    int ticks = 0;
  } driver{app_.get(), &logind, &lock, &order};
  app_->OnStarted([&driver] {
    g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Driver*>(p);
          if (++d->ticks > 500) {  // 10 s: give up, the checks below say what is missing
            d->app->Quit();
            return G_SOURCE_REMOVE;
          }
          // By the last thing heard: a sleep announced again before the first was
          // heard may be heard twice.
          if (d->order->empty()) {
            d->logind->PrepareForSleep(true);
          } else if (d->order->back() == "suspend") {
            d->logind->PrepareForSleep(false);
          } else if (!d->lock->IsLocked()) {
            d->logind->SetLocked(true);
          } else {
            d->app->Quit();
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        &driver);
  });
  ASSERT_TRUE(app_->Run().ok());
  // A repeated announcement may be heard twice; what counts is the sequence.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"suspend", "resume"}));
  EXPECT_EQ(suspended_on, ui);
  EXPECT_EQ(resumed_on, ui);
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(lock.Available().ok());
}

}  // namespace
}  // namespace cvl::host::gtk::testing
