// Notifications through a fake notification server on a private session bus: the
// Notify call's arguments, replacement by key, clicks, what the server can do, and
// no server at all. Nothing here touches the machine's own buses.
#include "host/gtk/notifications.h"

#include <atomic>
#include <thread>

#include "assets/embedded.h"
#include "gtk/dbus_peer.h"
#include "gtk/host_fixture.h"
#include "host/gtk/bus.h"
#include "host/services.h"

namespace cvl::host::gtk::testing {
namespace {

// Runs DesktopNotifications against a fake server on a private bus and reads back what each side
// saw. A note goes out from a helper thread through Send and the bus to the server, which records
// the call for the test to inspect. Closes and actions from the server travel the other way and
// end in the click handler, which fills clicks_. The test's own thread has to keep turning the
// loop through Pump in the meantime, because the bus and the server answer on it. Each service is
// started on a Bus before it sends and stopped before that Bus goes away; the last test takes the
// same path through a whole application.
class NotificationsTest : public PrivateSessionTest {
 protected:
  // Building on the fixture's clock_ lets a test run out the send bound by advancing the clock
  // instead of waiting. The click handler captures the fixture and is set before the caller calls
  // Start, so no click can come before it.
  std::unique_ptr<DesktopNotifications> Make() {
    auto n = std::make_unique<DesktopNotifications>(
        executor_, clock_, &logger_, [this](Task t) { executor_.Post(std::move(t)); },
        NotificationsOptions{"青柚盒", "com.corvella.life",
                             std::string(assets::ReadBuiltIn("icons/app-64.png").value_or(""))});
    n->OnClick([this](const NotificationClick& c) { clicks_.push_back(c); });
    return n;
  }
  // The key goes in twice, as the notification's own key and in its data, so a click can be traced
  // to its note. That is why key is copied while body and path are moved.
  static Notification Note(std::string key, std::string body = "交周报",
                           std::string path = "/life/tasks") {
    return {key, "到点了", std::move(body), {{"key", key}, {"path", std::move(path)}}};
  }
  // Sends from a thread of its own, as page handlers do, while this thread turns the
  // loop that the bus and the fake server answer on.
  Status Send(Notifications& n, const Notification& note) {
    // Atomic because the loop polls it while the sender runs. The plain result needs no lock: it
    // is read only after the join.
    std::atomic<bool> done{false};
    Status result = Ok();
    std::thread t([&] {
      result = n.Send(note);
      done = true;
    });
    bool answered = Pump([&] { return done.load(); }, 15000);
    // Without this, a Send that never returns would block the join below forever. The failure is
    // recorded after the join, so the thread is finished either way.
    if (!answered) clock_.Advance(DesktopNotifications::kSendBound);  // releases it
    t.join();
    EXPECT_TRUE(answered) << "Send did not come back";
    return result;
  }

  std::vector<NotificationClick> clicks_;
};

TEST_F(NotificationsTest, NotifyCarriesTheShellsArgumentsAndTheSameKeyReplaces) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeNotificationServer server(session_.address(), {"actions", "body", "body-markup"});
  ASSERT_TRUE(server.ok());
  Bus bus(BusKind::Session);
  auto n = Make();
  n->Start(bus);

  // Markup and invalid UTF-8 from a page: escaped, and replaced.
  ASSERT_TRUE(Send(*n, Note("task-1", "<b>R&D</b> \xff")).ok());
  ASSERT_EQ(server.calls().size(), 1u);
  const auto first = server.calls()[0];  // a copy: later calls grow the list
  EXPECT_EQ(first.app_name, "青柚盒");
  EXPECT_EQ(first.replaces_id, 0u);
  EXPECT_EQ(first.summary, "到点了");
  // "<b>" becomes "&lt;b&gt;" and "&" becomes "&amp;" because this server offers body-markup. The
  // byte 0xff can't occur in UTF-8, which D-Bus strings must be, so it turns into U+FFFD.
  EXPECT_EQ(first.body, "&lt;b&gt;R&amp;D&lt;/b&gt; \uFFFD");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "打开"}));
  EXPECT_EQ(first.hints.at("desktop-entry"), "com.corvella.life");
  // The fake server's record holds the D-Bus type of this hint, so the check covers the structure
  // of the image, not its pixels.
  EXPECT_EQ(first.hints.at("image-data"), "(iiibiiay)") << "the icon built into the program";
  EXPECT_EQ(first.timeout, -1);

  ASSERT_TRUE(Send(*n, Note("task-1", "改了时间")).ok());
  ASSERT_TRUE(Send(*n, Note("task-2")).ok());
  ASSERT_EQ(server.calls().size(), 3u);
  EXPECT_EQ(server.calls()[1].replaces_id, first.id) << "the same key replaces";
  // A key not shown before sends 0, which asks for a new notification. Three calls with two keys
  // leave two showing.
  EXPECT_EQ(server.calls()[2].replaces_id, 0u);

  // A closed notification is forgotten: its key shows a new one.
  ASSERT_EQ(n->Showing(), 2u);
  server.Close(first.id);
  // The close arrives through the loop; sending before it is handled could still carry the old id.
  ASSERT_TRUE(Pump([&] { return n->Showing() == 1; }, 5000));
  ASSERT_TRUE(Send(*n, Note("task-1")).ok());
  EXPECT_EQ(server.calls().back().replaces_id, 0u);
  // Four sends to this server share one query.
  EXPECT_EQ(server.capability_calls(), 1) << "asked once per server";
  n->Stop();
}

TEST_F(NotificationsTest, TheDefaultActionComesBackAsAClickWithTheData) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeNotificationServer server(session_.address(), {"actions", "body"});
  ASSERT_TRUE(server.ok());
  Bus bus(BusKind::Session);
  auto n = Make();
  n->Start(bus);
  ASSERT_TRUE(Send(*n, Note("task-1", "<b>不是标记</b>", "/life/tasks?id=1")).ok());
  ASSERT_TRUE(Send(*n, Note("task-2")).ok());
  // The same kind of markup as in the test above, but this server lacks body-markup, so the text
  // must arrive unescaped.
  EXPECT_EQ(server.calls()[0].body, "<b>不是标记</b>") << "a server without body markup";
  std::uint32_t one = server.calls()[0].id, two = server.calls()[1].id;

  // Another action, an id that is not ours: nothing.
  server.Invoke(one, "snooze");
  server.Invoke(9999, "default");
  server.Invoke(one, "default");
  ASSERT_TRUE(Pump([&] { return !clicks_.empty(); }, 5000));
  // Pump stops at the first click, so this extra turn gives a wrong second one time to show up
  // before the count.
  PumpFor(100);
  ASSERT_EQ(clicks_.size(), 1u);
  EXPECT_TRUE(clicks_[0].error.ok());
  EXPECT_EQ(clicks_[0].data,
            (std::map<std::string, std::string>{{"key", "task-1"}, {"path", "/life/tasks?id=1"}}));
  // Closed, then a late action: forgotten.
  server.Close(two);
  server.Invoke(two, "default");
  ASSERT_TRUE(Pump([&] { return n->Showing() == 1; }, 5000));
  // The late action has no visible effect to wait for, so the loop turns a while before the count
  // is checked again.
  PumpFor(200);
  EXPECT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(Logged("通知服务不支持点击"), 0);
  n->Stop();
}

TEST_F(NotificationsTest, ANewServerIsAskedAgainAndKnowsNoOldIds) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  Bus bus(BusKind::Session);
  auto n = Make();
  {
    FakeNotificationServer first(session_.address(), {"actions"});
    ASSERT_TRUE(first.ok());
    n->Start(bus);
    ASSERT_TRUE(Send(*n, Note("k")).ok());
    EXPECT_EQ(n->Showing(), 1u);
  }
  // The first server went with its scope, while the bus and the service live on; this waits until
  // the service has noticed.
  ASSERT_TRUE(Pump([&] { return !n->Available().ok(); }, 5000));
  EXPECT_EQ(n->Showing(), 0u);
  FakeNotificationServer second(session_.address(), {"actions", "body-markup"});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(Pump([&] { return n->Available().ok(); }, 5000));
  ASSERT_TRUE(Send(*n, Note("k", "a<b")).ok());
  ASSERT_EQ(second.calls().size(), 1u);
  EXPECT_EQ(second.calls()[0].replaces_id, 0u);
  // The first server had no body-markup. Had its capabilities been kept, "a<b" would have arrived
  // unescaped.
  EXPECT_EQ(second.calls()[0].body, "a&lt;b") << "its own capabilities";
  EXPECT_EQ(second.capability_calls(), 1);
  n->Stop();
}

TEST_F(NotificationsTest, AServerWithoutActionsIsSaidOnce) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeNotificationServer server(session_.address(), {"body"});
  ASSERT_TRUE(server.ok());
  Bus bus(BusKind::Session);
  auto n = Make();
  n->Start(bus);
  ASSERT_TRUE(Send(*n, Note("a")).ok());
  ASSERT_TRUE(Send(*n, Note("b")).ok());
  // Two sends, one line in the log: the missing "actions" is reported per server, not per
  // notification.
  EXPECT_EQ(Logged("通知服务不支持点击，点通知不会打开页面"), 1);
  n->Stop();
}

TEST_F(NotificationsTest, NoServerOrAServerThatHangsFailsWithinItsBound) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  {
    // A bus where no notification server runs: an error at once.
    Bus bus(BusKind::Session);
    auto n = Make();
    n->Start(bus);
    Status s = Send(*n, Note("a"));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("问通知服务"), std::string::npos) << s.error().text();
    ASSERT_TRUE(Pump([&] { return !n->Available().ok(); }, 5000));
    EXPECT_EQ(n->Available().error().text(), "会话总线上没有通知服务");
    n->Stop();
  }
  {
    // A server that never answers: the bound on the injected clock releases the caller.
    FakeNotificationServer server(session_.address(), {"actions"});
    ASSERT_TRUE(server.ok());
    server.Hold(true);
    Bus bus(BusKind::Session);
    auto n = Make();
    n->Start(bus);
    // The Send helper would count this long wait as a failure, so the test runs its own thread and
    // moves the clock itself.
    std::atomic<bool> done{false};
    Status result = Ok();
    std::thread t([&] {
      result = n->Send(Note("a"));
      done = true;
    });
    // Advancing only after the call has reached the server makes sure that it is the wait for the
    // reply that runs out.
    ASSERT_TRUE(Pump([&] { return server.calls().size() == 1; }, 5000));
    PumpFor(100);
    EXPECT_FALSE(done.load());
    clock_.Advance(DesktopNotifications::kSendBound);
    ASSERT_TRUE(Pump([&] { return done.load(); }, 5000));
    t.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "通知服务没有回应");
    n->Stop();
  }
  {
    // No session bus at all.
    ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cvl-test-bus");
    // Created after the variable is set, so it looks for the bus at the path where none exists.
    Bus bus(BusKind::Session);
    auto n = Make();
    n->Start(bus);
    Status s = Send(*n, Note("a"));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("会话总线"), std::string::npos) << s.error().text();
    n->Stop();
  }
}

TEST_F(NotificationsTest, TheApplicationsServiceShowsAndHandsClicksBack) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeNotificationServer server(session_.address(), {"actions", "body"});
  ASSERT_TRUE(server.ok());
  AppOptions o;
  o.display_name = "青柚盒";
  o.app_id = "com.corvella.life";
  MakeApp(std::move(o));
  Notifications& service = app_->services().notifications;
  service.OnClick([this](const NotificationClick& c) {
    clicks_.push_back(c);
    // The click ends Run, so a normal pass needs no timeout.
    app_->Quit();
  });
  std::atomic<bool> sent{false};
  Status result = Ok();
  std::thread sender;
  // A GLib timeout takes a plain function and one pointer, so what it needs is gathered here. It
  // lives on the test's stack, which outlasts Run.
  struct Driver {
    Application* app;
    FakeNotificationServer* server;
    std::atomic<bool>* sent;
    bool invoked = false;
    int ticks = 0;
  } driver{app_.get(), &server, &sent};
  app_->OnStarted([&] {
    // Send waits for an answer that comes through the loop, so it gets its own thread and leaves
    // the UI thread free.
    sender = std::thread([&] {
      result = service.Send(Note("task-9", "", "/life/notes"));
      sent = true;
    });
    g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Driver*>(p);
          if (++d->ticks > 500) {  // 10 s: give up, the checks below say what is missing
            d->app->Quit();
            return G_SOURCE_REMOVE;
          }
          // Waiting for sent means Send has returned before the click comes. The check for calls
          // guards the index below when Send failed before reaching the server.
          if (d->sent->load() && !d->invoked && !d->server->calls().empty()) {
            d->server->Invoke(d->server->calls()[0].id, "default");
            d->invoked = true;
          }
          return d->invoked ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &driver);
  });
  ASSERT_TRUE(app_->Run().ok());
  // The thread exists only if OnStarted ran. Joining it comes before reading result, which it
  // writes.
  if (sender.joinable()) sender.join();
  EXPECT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].app_name, "青柚盒");
  EXPECT_EQ(server.calls()[0].hints.at("desktop-entry"), "com.corvella.life");
  ASSERT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(clicks_[0].data.at("path"), "/life/notes");
  EXPECT_EQ(clicks_[0].data.at("key"), "task-9");
}

}  // namespace
}  // namespace cvl::host::gtk::testing
