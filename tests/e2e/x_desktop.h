#pragma once
// A desktop for the end-to-end programs that need a window manager: openbox on the
// test's X display (and the demo site when the program's shells need it), and the
// X11 reads and moves these programs make of the windows on it.
//
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "harness.h"

#include <X11/Xlib.h>

namespace cvl::e2e {

// Openbox, waited for until it manages the root, and the demo site first when
// `with_site`. Why the desktop is not usable is DesktopError(); a test asserts it empty.
class Desktop : public ::testing::Environment {
 public:
  // `name` tells this program's work folder (its window manager's output) apart.
  Desktop(std::string name, bool with_site) : name_(std::move(name)), with_site_(with_site) {}
  void SetUp() override;
  void TearDown() override;
  // A compositing manager a test may start; stopped before the window manager.
  Process compositor;
  const std::filesystem::path& work() const { return work_; }

 private:
  std::string name_;
  bool with_site_;
  std::filesystem::path work_;
  DemoSite site_;
  Process wm_;
};

// Empty once the desktop is up; "not started" before, else why it is not.
const std::string& DesktopError();

// An X error handler for reads of windows that may be gone by the time they are asked.
int IgnoreXError(Display*, XErrorEvent*);

// A 32-bit CARDINAL property of one value, or nullopt.
std::optional<long> Cardinal(Display* d, Window w, const char* name);
// WM_WINDOW_ROLE: the shell's name of the window; empty when there is none.
std::string Role(Display* d, Window w);
// The client window of `pid` with this role anywhere below `under` (a window manager
// puts its frames between the root and the clients); 0 when there is none.
Window FindClient(Display* d, Window under, pid_t pid, const std::string& role);

// A window's place on the root and whether it is shown.
struct Placed {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool viewable = false;
  int bottom() const { return y + height; }
  bool operator==(const Placed&) const = default;
};
// All zero for no window or one that is gone.
Placed Where(Display* d, Window w);
// "W×H at X,Y", and " (not shown)" when it is not viewable.
std::string Describe(const Placed& p);

// _NET_ACTIVE_WINDOW of the root, or 0.
Window ActiveWindow(Display* d);
// Puts `w` in front as a pager would (a request the window manager grants at once).
void Activate(Display* d, Window w);
// Moves the pointer to the root point, without a motion a client sees as the user's.
void WarpPointer(Display* d, int x, int y);
// Moves the pointer to the root point as a mouse does: the display reports it as
// motion (XInput2 raw motion), as it does not a warp.
void MovePointer(Display* d, int x, int y);
// Presses and releases each key in turn, by its keysym name ("Down", "Return", "a").
void PressKeys(Display* d, std::initializer_list<const char*> names);

}  // namespace cvl::e2e
