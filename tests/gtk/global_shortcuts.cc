// The global shortcut on a real X server: xdotool presses keys as a user would, and a
// connection of the test's own plays another program that holds a combination.
#include <atomic>
#include <cstdlib>
#include <vector>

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
  // Grabs Ctrl+Alt+<keycode>, whatever symbol it carries.
  bool GrabCode(KeyCode code) {
    refused_ = false;
    XErrorHandler old = XSetErrorHandler(&OtherClient::OnError);
    XGrabKey(d_, code, ControlMask | Mod1Mask, DefaultRootWindow(d_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(old);
    if (!refused_) {
      XUngrabKey(d_, code, ControlMask | Mod1Mask, DefaultRootWindow(d_));
      XSync(d_, False);
    }
    return !refused_;
  }
  Display* display() { return d_; }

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

// A key held down repeats its press; the shortcut fires once until the key is let go.
TEST_F(Shortcuts, AHeldKeyFiresOnce) {
  std::atomic<int> presses{0};
  ASSERT_TRUE(keys().Register("Ctrl+Alt+J", [&](const ShortcutPress&) { ++presses; }).ok());
  // Held past the server's repeat delay (660 ms by default), with repeats on.
  ASSERT_TRUE(Xdotool("keydown ctrl+alt+j"));
  ASSERT_TRUE(Pump([&] { return presses >= 1; }));
  PumpFor(1500);
  ASSERT_TRUE(Xdotool("keyup j keyup ctrl+alt"));
  PumpFor(300);
  EXPECT_EQ(presses, 1);
  // Let go of Ctrl first: the release still ends the hold, and the next press counts.
  ASSERT_TRUE(Xdotool("keydown ctrl+alt+j keyup ctrl keyup j keyup alt"));
  ASSERT_TRUE(Pump([&] { return presses == 2; }));
  ASSERT_TRUE(Xdotool("key ctrl+alt+j"));
  ASSERT_TRUE(Pump([&] { return presses == 3; }));
  ASSERT_TRUE(keys().Unregister("Ctrl+Alt+J").ok());
}

// The keyboard mapping moves J to another key: the grab follows it, and the old key is
// let go.
TEST_F(Shortcuts, FollowsTheKeyThroughAMappingChange) {
  std::atomic<int> presses{0};
  ASSERT_TRUE(keys().Register("Ctrl+Alt+J", [&](const ShortcutPress&) { ++presses; }).ok());
  OtherClient other;
  Display* d = other.display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  ASSERT_NE(map, nullptr);
  KeyCode old = XKeysymToKeycode(d, XK_j), spare = 0;
  for (int code = max; code >= min && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
    if (empty) spare = static_cast<KeyCode>(code);
  }
  ASSERT_NE(spare, 0) << "no free key code on this server";
  std::vector<KeySym> j(map + (old - min) * per, map + (old - min + 1) * per);
  XFree(map);
  std::vector<KeySym> none(static_cast<size_t>(per), NoSymbol);
  XChangeKeyboardMapping(d, spare, per, j.data(), 1);
  XChangeKeyboardMapping(d, old, per, none.data(), 1);
  XSync(d, False);

  // The mapping reaches the shell as an event of its own: press until it has caught up.
  ASSERT_TRUE(Pump(
      [&] {
        Xdotool("key ctrl+alt+j");  // typed on the key that carries J now
        PumpFor(200);
        return presses > 0;
      },
      10000));
  EXPECT_TRUE(other.GrabCode(old)) << "the old key is still held";
  EXPECT_FALSE(other.GrabCode(spare)) << "the new key is not held";

  // Back as it was.
  XChangeKeyboardMapping(d, old, per, j.data(), 1);
  XChangeKeyboardMapping(d, spare, per, none.data(), 1);
  XSync(d, False);
  ASSERT_TRUE(Pump([&] { return !other.GrabCode(old); }));
  ASSERT_TRUE(keys().Unregister("Ctrl+Alt+J").ok());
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
