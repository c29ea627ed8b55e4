/*
 * The tests run the foreground functions against an in-memory desktop, where a window comes to the
 * front only when the test puts it there. They check which handles and errors WatchForeground
 * passes on, and that IsOwnWindow tells the application's windows from others by their process.
 */
#include "system/foreground.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"
#include "support/windows.h"

namespace cvl::system {
namespace {

using test_support::Named;

TEST(WatchForeground, ReportsChangesButNeverTheNullWindow) {
  host::memory::MemoryDesktop desktop;
  desktop.AddForeignWindow(7);
  std::vector<host::NativeHandle> seen;
  ASSERT_TRUE(WatchForeground(desktop, [&](host::NativeHandle w) { seen.push_back(w); }).ok());
  desktop.SetForeground(7);
  desktop.SetForeground(0);
  desktop.SetForeground(7);
  // The handle 0 in between is dropped, yet the second 7 is still reported: the window is not
  // compared with the last one passed on.
  EXPECT_EQ(seen, (std::vector<host::NativeHandle>{7, 7}));
}

TEST(WatchForeground, PassesOnTheHostsFailure) {
  host::memory::MemoryDesktop desktop;
  desktop.FailWatchForeground("SetWinEventHook 失败");
  auto s = WatchForeground(desktop, [](host::NativeHandle) {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "SetWinEventHook 失败");
}

TEST(IsOwnWindow, ComparesProcesses) {
  InlineExecutor tasks;
  host::memory::MemoryApplication app({}, tasks);
  auto& desktop = app.fake_desktop();
  auto own = app.CreateWindow(Named("ball"));
  ASSERT_TRUE(own.ok());
  desktop.AddForeignWindow(9, 1000);
  EXPECT_TRUE(IsOwnWindow(desktop, (*own)->Handle()));
  EXPECT_FALSE(IsOwnWindow(desktop, 9));
  EXPECT_FALSE(IsOwnWindow(desktop, 12345));  // unknown process
  EXPECT_FALSE(IsOwnWindow(desktop, 0));
}

}  // namespace
}  // namespace cvl::system
