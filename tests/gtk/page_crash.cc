// A page whose web process dies: the window says so, and the page loaded again gets
// none of the scripts that were meant for the dead one.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gtk/host_fixture.h"

namespace cvl::host::gtk::testing {
namespace {

// This process's children running the engine's web process.
std::set<pid_t> WebProcesses() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream all;
    all << in.rdbuf();
    const std::string stat = all.str();
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state != "Z") out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class PageCrash : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Only the site's own pages get the page API.
    MakeAppFor(server_.Origin());
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : MessagesFrom("extra-1")) n += m.text == text;
    return n;
  }
  PageServer server_;
};

TEST_F(PageCrash, TheWindowReportsItAndTheReloadedPageGetsNoScriptOfTheDeadOne) {
  server_.Page("/alive", R"(<!doctype html><script>
    cvlHost.ready.then(function () { cvlHost.postMessage('alive'); });</script>)");
  const std::set<pid_t> before = WebProcesses();
  auto made = app_->CreateWindow(Options("extra-1", server_.Url("/alive")));
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto w = *made;
  int crashed = 0;
  w->OnEvent(WindowEvent::PageCrashed, [&] { ++crashed; });
  ASSERT_TRUE(WaitMessage("extra-1", "alive").has_value());

  std::vector<pid_t> ours;
  for (pid_t p : WebProcesses()) {
    if (!before.count(p)) ours.push_back(p);
  }
  ASSERT_FALSE(ours.empty()) << "no web process of the window's own";
  for (pid_t p : ours) ASSERT_EQ(::kill(p, SIGKILL), 0);
  ASSERT_TRUE(Pump([&] { return crashed == 1; }, 10000)) << "the death was not reported";
  auto logged = sink_->Find("页面进程退出了");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("window=extra-1"), std::string::npos) << logged[0];

  // Written while the page is dead, for the dead page: never run in the next one.
  w->RunScript("cvlHost.postMessage('stale')");
  w->Reload();
  ASSERT_TRUE(Pump([&] { return Count("alive") == 2; })) << "the page did not come back";
  w->RunScript("cvlHost.postMessage('after')");
  ASSERT_TRUE(WaitMessage("extra-1", "after").has_value());
  EXPECT_EQ(Count("stale"), 0);
  EXPECT_EQ(crashed, 1);
}

}  // namespace
}  // namespace cvl::host::gtk::testing
