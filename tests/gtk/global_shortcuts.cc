// The global shortcut on a real X server: xdotool presses keys as a user would, and a
// connection of the test's own plays another program that holds a combination.
#include <atomic>
#include <cstdlib>

#include "gtk/host_fixture.h"
#include "host/services.h"

// After the test framework: Xlib's macros (None, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#undef Status
#undef Bool

namespace cvl::host::gtk::testing {
namespace {

class Shortcuts : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeApp();
  }
  GlobalShortcuts& keys() { return app_->services().shortcuts; }
  static bool Xdotool(const std::string& args) {
    return std::system(("xdotool " + args).c_str()) == 0;
  }
};

// Another program on a connection of its own.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {}
  ~OtherClient() { XCloseDisplay(d_); }
  // Grabs Ctrl+Alt+<key> with `extra` modifiers; false when the server refused it.
  bool Grab(KeySym key, unsigned extra = 0) {
    refused_ = false;
    XErrorHandler old = XSetErrorHandler(&OtherClient::OnError);
    XGrabKey(d_, XKeysymToKeycode(d_, key), ControlMask | Mod1Mask | extra, DefaultRootWindow(d_),
             False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(old);
    return !refused_;
  }
  void Ungrab(KeySym key, unsigned extra = 0) {
    XUngrabKey(d_, XKeysymToKeycode(d_, key), ControlMask | Mod1Mask | extra,
               DefaultRootWindow(d_));
    XSync(d_, False);
  }

 private:
  static int OnError(Display*, XErrorEvent*) {
    refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;
  Display* d_;
};

TEST_F(Shortcuts, FiresOncePerPressWithTheLocksOnAndCarriesTheKeyTime) {
  std::atomic<int> presses{0};
  std::atomic<std::uint64_t> time{0};
  ASSERT_TRUE(keys()
                  .Register("Ctrl+Alt+J",
                            [&](const ShortcutPress& p) {
                              time = p.user_time;
                              ++presses;
                            })
                  .ok());
  EXPECT_FALSE(keys().Register("Ctrl+Alt+J", [](const ShortcutPress&) {}).ok())
      << "already registered in this process";

  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  ASSERT_TRUE(Pump([&] { return presses == 1; }));
  EXPECT_NE(time.load(), 0u);

  // Num Lock and Caps Lock on: the same combination, still one call per press.
  ASSERT_TRUE(Xdotool("key Num_Lock key Caps_Lock"));
  ASSERT_TRUE(Xdotool("key ctrl+alt+j key ctrl+alt+j"));
  ASSERT_TRUE(Pump([&] { return presses == 3; }));
  ASSERT_TRUE(Xdotool("key Num_Lock key Caps_Lock"));
  PumpFor(300);
  EXPECT_EQ(presses, 3);

  ASSERT_TRUE(keys().Unregister("Ctrl+Alt+J").ok());
  EXPECT_FALSE(keys().Unregister("Ctrl+Alt+J").ok());
  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  PumpFor(300);
  EXPECT_EQ(presses, 3);
}

TEST_F(Shortcuts, AClashIsRefusedAtOnceAndLeavesNoVariantHeld) {
  OtherClient other;
  ASSERT_TRUE(other.Grab(XK_j));
  Status taken = keys().Register("Ctrl+Alt+J", [](const ShortcutPress&) {});
  ASSERT_FALSE(taken.ok());
  // The variants that did go through were let go: the other program can take one.
  EXPECT_TRUE(other.Grab(XK_j, Mod2Mask));
  other.Ungrab(XK_j, Mod2Mask);
  // The process lives on, and a free combination still registers.
  EXPECT_TRUE(keys().Register("Ctrl+Alt+K", [](const ShortcutPress&) {}).ok());
  EXPECT_TRUE(keys().Unregister("Ctrl+Alt+K").ok());
  other.Ungrab(XK_j);
  EXPECT_TRUE(keys().Register("Ctrl+Alt+J", [](const ShortcutPress&) {}).ok());
  EXPECT_TRUE(keys().Unregister("Ctrl+Alt+J").ok());

  for (const char* refused : {"Ctrl+Alt+F1", "Ctrl+Alt+F12", "Ctrl+Alt+Enter", "Alt+Ctrl+J", "J"}) {
    EXPECT_FALSE(keys().Register(refused, [](const ShortcutPress&) {}).ok()) << refused;
  }
}

}  // namespace
}  // namespace cvl::host::gtk::testing
