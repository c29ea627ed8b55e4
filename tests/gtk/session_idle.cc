// The idle time of a Wayland session from the session's own services, against a fake
// idle monitor on a private session bus, and a bus that offers none.
#include "host/gtk/session_idle.h"

#include <atomic>
#include <thread>

#include "gtk/dbus_peer.h"
#include "gtk/host_fixture.h"

namespace cvl::host::gtk::testing {
namespace {

class SessionIdleTest : public PrivateSessionTest {
 protected:
  // Reads from a thread of its own while this thread turns the loop the fakes answer on.
  Result<Duration> Read(SessionIdle& idle) {
    std::atomic<bool> done{false};
    Result<Duration> out = Error("not read");
    std::thread t([&] {
      out = idle.Read();
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }, 15000));
    t.join();
    return out;
  }
  int Lines(std::string_view msg) { return static_cast<int>(sink_->Find(msg).size()); }
};

TEST_F(SessionIdleTest, FollowsTheIdleMonitorAndSaysOnceWhereItReads) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeIdleMonitor monitor(session_.address());
  ASSERT_TRUE(monitor.ok());
  SessionIdle idle(&logger_);
  monitor.Set(1500);
  auto first = Read(idle);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, std::chrono::milliseconds(1500));
  monitor.Set(601000);
  auto later = Read(idle);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, std::chrono::milliseconds(601000));
  EXPECT_EQ(Lines("空闲时间从会话读取"), 1);
  EXPECT_EQ(monitor.calls(), 2);
}

TEST_F(SessionIdleTest, WithoutASourceItSaysSoOnceAndStopsAsking) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  // A screen saver that knows only its lock state answers no idle time either.
  FakeScreenSaver saver(session_.address());
  SessionIdle idle(&logger_);
  EXPECT_FALSE(Read(idle).ok());
  EXPECT_FALSE(Read(idle).ok());
  EXPECT_EQ(Lines("会话报不出空闲时间，空闲只算 X 窗口里的输入"), 1);
  // A monitor that comes later is not asked: the X count stays the source.
  FakeIdleMonitor monitor(session_.address());
  EXPECT_FALSE(Read(idle).ok());
  EXPECT_EQ(monitor.calls(), 0);
}

}  // namespace
}  // namespace cvl::host::gtk::testing
