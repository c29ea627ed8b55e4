// The desktop helper's own X connection answers its errors itself: a call about a
// window that does not exist fails as a value, whatever the process-wide X error
// handler would do (Xlib's own ends the process).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/gtk/x11_desktop.h"

// Last: Xlib defines names that other headers use.
#include <X11/Xlib.h>
#undef Bool
#undef Status

namespace cvl::host::gtk::testing {
namespace {

// An id no client was given: every request about it fails with BadWindow.
constexpr NativeHandle kNoWindow = 0x7ffffff;

TEST(X11Desktop, ErrorsOnItsConnectionAreCallResultsNotTheEndOfTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In a child, with Xlib's own handler in place of the toolkit's lenient one.
    XSetErrorHandler(nullptr);
    auto desktop = X11Desktop::Open("");
    if (!desktop.ok()) ::_exit(3);
    X11Desktop& d = **desktop;
    int wrong = 0;
    wrong += d.IsWindow(kNoWindow) ? 1 : 0;
    wrong += d.IsWindowVisible(kNoWindow) ? 1 : 0;
    wrong += d.WindowProcessId(kNoWindow) != 0 ? 1 : 0;
    wrong += d.SetForegroundWindow(kNoWindow) ? 1 : 0;
    wrong += d.MoveWindow(kNoWindow, {1, 2}).ok() ? 1 : 0;
    wrong += d.ShowWithoutActivating(kNoWindow).ok() ? 1 : 0;
    (void)d.ForegroundWindow();
    ::_exit(wrong == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no display, 4: a call about no window succeeded, "
                                       "1: an X error ended the process";
}

}  // namespace
}  // namespace cvl::host::gtk::testing
