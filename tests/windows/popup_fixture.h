#pragma once
// A popup controller on the in-memory host with a manual clock and a manual task
// queue: page messages reach the controller when the test drains the queue, and
// time moves only when the test advances it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "host/memory/memory_host.h"
#include "windows/focus.h"
#include "windows/popup_protocol.h"

namespace cvl::windows::testing {

using host::OriginInfo;
using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

// The address of a built-in page on the local asset origin.
inline std::string Asset(std::string_view path) {
  return std::string(host::kAssetScheme) + "://" + std::string(host::kAssetHost) +
         std::string(path);
}

// What a built-in page's own message carries: its address, as the top-level document.
inline OriginInfo FromAssetPage(std::string_view path) {
  OriginInfo o;
  o.source = o.top_source = Asset(path);
  o.is_main_frame = true;
  return o;
}

// Another program's window, where the user was working.
inline constexpr host::NativeHandle kWork = 500;
inline constexpr host::NativeHandle kOther = 600;

class PopupTest : public ::testing::Test {
 protected:
  PopupTest() {
    app.fake_desktop().AddForeignWindow(kWork);
    app.fake_desktop().AddForeignWindow(kOther);
    app.fake_desktop().SetForeground(kWork);
    app.fake_desktop().SetPointer({10, 10});
  }

  host::AppOptions Options() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>&, std::string m,
                          std::optional<OriginInfo> origin) {
      if (receive) receive(m, origin);
    };
    return o;
  }

  PopupDeps Deps() {
    PopupDeps d;
    d.app = &app;
    d.focus = &focus;
    d.clock = &clock;
    d.tasks = &tasks;
    d.log = &log;
    return d;
  }

  // Takes the popup's window; its page has not loaded yet.
  void Attach(std::string_view name, std::string_view page) {
    window = app.Get(name);
    ASSERT_NE(window, nullptr);
    window->SetPageReady(false);
    page_ = std::string(page);
    app.DrainUi();  // the foreground tracker is installed on the UI thread
  }

  // The page posts; the message reaches the controller on a task of its own.
  void Post(const std::string& message) {
    window->PostFromPage(message, FromAssetPage(page_));
    tasks.Drain();
  }
  void PageLoads() {
    window->PostFromPage(std::string(host::kRuntimeReady), FromAssetPage(page_));
    Post(R"({"type":"ready"})");
  }

  // The messages the page received since the last call, as JSON text.
  std::vector<std::string> Received(std::string_view receiver) {
    std::vector<std::string> out;
    const std::string prefix =
        "window." + std::string(receiver) + "&&window." + std::string(receiver) + ".receive(";
    for (const std::string& s : window->TakeScripts()) {
      EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
      EXPECT_EQ(s.back(), ')') << s;
      out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    }
    return out;
  }

  host::NativeHandle Foreground() { return app.fake_desktop().ForegroundWindow(); }

  ManualClock clock;
  ManualExecutor tasks;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  MemoryApplication app{Options(), tasks};
  FocusTracker focus{app, clock, log};
  std::function<void(const std::string&, const std::optional<OriginInfo>&)> receive;
  std::shared_ptr<MemoryWindow> window;

 private:
  std::string page_;
};

}  // namespace cvl::windows::testing
