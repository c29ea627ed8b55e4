#include "windows/frame.h"

#include <gtest/gtest.h>

#include "host/memory/memory_host.h"

namespace cvl::windows {
namespace {

using host::memory::MemoryApplication;

TEST(PageWindowTest, ButtonsRunOnlyTheirThreeCommands) {
  InlineExecutor tasks;
  MemoryApplication app({}, tasks);
  auto w = app.CreateWindow(pageWindowOptions("extra-1", "t", "/x", "night", {0, 0, 800, 600}));
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(RunWindowButton(**w, "window.Close"));
  EXPECT_FALSE(RunWindowButton(**w, ""));
  EXPECT_FALSE((*w)->IsMinimised());
  EXPECT_TRUE(RunWindowButton(**w, "window.minimise"));
  EXPECT_TRUE((*w)->IsMinimised());
  EXPECT_TRUE(RunWindowButton(**w, "window.toggle_maximise"));
  EXPECT_TRUE((*w)->IsMaximised());
  EXPECT_TRUE(RunWindowButton(**w, "window.close"));
  EXPECT_TRUE(app.Get("extra-1") == nullptr || app.Get("extra-1")->IsClosed());
}

}  // namespace
}  // namespace cvl::windows
