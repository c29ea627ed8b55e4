// The shortcut through the desktop's global-shortcut portal, as a Wayland session
// offers it, against a fake portal on a private session bus: announcing the program,
// binding with the settings' shortcut as the preferred trigger, the desktop's answer,
// presses, withdrawing, and no portal at all.
#include "host/gtk/portal_shortcuts.h"

#include <atomic>
#include <thread>

#include "gtk/dbus_peer.h"
#include "gtk/host_fixture.h"

namespace cvl::host::gtk::testing {
namespace {

class PortalShortcutsTest : public PrivateSessionTest {
 protected:
  // Calls from a thread of its own, as the hotkey manager does, while this thread
  // turns the loop that the portal's answers arrive on.
  Status OffLoop(const std::function<Status()>& call) {
    std::atomic<bool> done{false};
    Status result = Ok();
    std::thread t([&] {
      result = call();
      done = true;
    });
    bool answered = Pump([&] { return done.load(); }, 15000);
    if (!answered) clock_.Advance(PortalShortcuts::kAnswerLimit);  // releases it
    t.join();
    EXPECT_TRUE(answered) << "the call did not come back";
    return result;
  }
  Status Bind(PortalShortcuts& keys, const char* accelerator) {
    return OffLoop([&] {
      return keys.Register(accelerator, [this](const ShortcutPress& p) { presses_.push_back(p); });
    });
  }

  std::vector<ShortcutPress> presses_;
};

TEST_F(PortalShortcutsTest, BindsThroughThePortalAndItsActivationPresses) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeShortcutPortal portal(session_.address(), /*with_registry=*/true);
  ASSERT_TRUE(portal.ok());
  PortalShortcuts keys(executor_, clock_, &logger_, "com.corvella.life", "打开快速记录");

  EXPECT_TRUE(OffLoop([&] { return keys.Available(); }).ok());
  ASSERT_TRUE(Bind(keys, "Ctrl+Alt+J").ok());
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"Register com.corvella.life",
                                                      "CreateSession", "BindShortcuts CTRL+ALT+j"}));
  ASSERT_EQ(portal.sessions().size(), 1u);
  EXPECT_FALSE(Bind(keys, "Ctrl+Alt+J").ok()) << "already registered in this process";

  // Another program's session, or another shortcut id, is no press of ours.
  portal.Activate("/org/freedesktop/portal/desktop/session/1_1/other", "quick-entry");
  portal.Activate(portal.sessions()[0], "something-else");
  portal.Activate(portal.sessions()[0], "quick-entry");
  ASSERT_TRUE(Pump([&] { return !presses_.empty(); }));
  PumpFor(50);
  ASSERT_EQ(presses_.size(), 1u);
  EXPECT_EQ(presses_[0].accelerator, "Ctrl+Alt+J");

  // Withdrawing closes the session; its activations no longer press.
  ASSERT_TRUE(OffLoop([&] { return keys.Unregister("Ctrl+Alt+J"); }).ok());
  EXPECT_EQ(portal.calls().back(), "Close " + portal.sessions()[0]);
  EXPECT_FALSE(OffLoop([&] { return keys.Unregister("Ctrl+Alt+J"); }).ok());
  portal.Activate(portal.sessions()[0], "quick-entry");
  PumpFor(100);
  EXPECT_EQ(presses_.size(), 1u);

  // The registry is announced once per connection.
  ASSERT_TRUE(Bind(keys, "Alt+Super+K").ok());
  EXPECT_EQ(portal.calls().back(), "BindShortcuts ALT+LOGO+k");
  EXPECT_EQ(std::count(portal.calls().begin(), portal.calls().end(), "Register com.corvella.life"),
            1);
}

TEST_F(PortalShortcutsTest, AnotherTriggerOrARefusalIsNoRegistration) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  // A portal from before the host registry: binding works without the announcement.
  FakeShortcutPortal portal(session_.address(), /*with_registry=*/false);
  ASSERT_TRUE(portal.ok());
  PortalShortcuts keys(executor_, clock_, &logger_, "com.corvella.life", "打开快速记录");

  portal.Give("Ctrl+Alt+K");
  Status other = Bind(keys, "Ctrl+Alt+J");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().text().find("Ctrl+Alt+K"), std::string::npos) << other.error().text();
  // The session it bound under another trigger is closed, so nothing fires behind
  // a status that says it does not work.
  ASSERT_EQ(portal.sessions().size(), 1u);
  EXPECT_EQ(portal.calls().back(), "Close " + portal.sessions()[0]);
  EXPECT_TRUE(sink_->Find("向桌面门户报到失败").empty()) << "an older portal is no failure";

  // The same combination in the desktop's own words is what was asked for.
  portal.Give("<Control><Alt>j");
  EXPECT_TRUE(Bind(keys, "Ctrl+Alt+J").ok());

  portal.Give("");
  portal.Refuse(true);
  EXPECT_FALSE(Bind(keys, "Ctrl+Shift+F5").ok());
  EXPECT_EQ(portal.calls().back(), "Close " + portal.sessions().back());
}

TEST_F(PortalShortcutsTest, WithoutAPortalNothingIsAvailable) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  PortalShortcuts keys(executor_, clock_, &logger_, "com.corvella.life", "打开快速记录");
  Status available = OffLoop([&] { return keys.Available(); });
  ASSERT_FALSE(available.ok());
  EXPECT_NE(available.error().text().find("org.freedesktop.portal.GlobalShortcuts"),
            std::string::npos);
}

}  // namespace
}  // namespace cvl::host::gtk::testing
