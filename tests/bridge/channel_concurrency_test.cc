// What the shell writes into one page arrives in the order it was written, whatever
// threads write it: two publications reversed would leave the page on the older one.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/channel.h"
#include "host/memory/memory_host.h"
#include "support/signal.h"

namespace cvl::bridge {
namespace {

using cvl::testing::kForever;
using cvl::testing::Signal;
using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

Body Text(const char* s) {
  return Body{std::string("\"") + s + "\"", false};
}

TEST(ChannelOrder, AWriterHeldOnTheWayToTheWindowIsNotOvertaken) {
  InlineExecutor tasks;
  MemoryApplication app(host::AppOptions{}, tasks);
  host::WindowOptions o;
  o.name = "main";
  auto w = std::static_pointer_cast<MemoryWindow>(app.CreateWindow(o).value());
  PageChannel channel(w, protocol::Window::Main, nullptr);
  channel.Verify("aaaaaaaaaaaaaaaaaaaaaa");
  channel.Reply(1, Body::Null(), nullptr, channel.Document());

  // The first writer stops on its way into the window, as a thread that lost the
  // processor between making its script and handing it over would.
  Signal entered, release;
  Mutex mu;
  std::vector<std::string> arrived;
  w->OnRunScript([&](std::string_view s) {
    bool first = s.find("\"first\"") != std::string_view::npos;
    if (first) {
      entered.Raise();
      release.WaitFor(kForever);
    }
    MutexLock l(mu);
    arrived.push_back(first ? "first" : "second");
  });
  std::thread a([&] { channel.Send("state", Text("first")); });
  ASSERT_TRUE(entered.WaitFor(kForever));
  std::thread b([&] { channel.Send("state", Text("second")); });
  b.join();  // it must not wait for the held writer
  release.Raise();
  a.join();

  MutexLock l(mu);
  EXPECT_EQ(arrived, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace cvl::bridge
