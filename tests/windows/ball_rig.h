#pragma once
// What a ball under contention runs on: the memory host with two screens, the real
// clock, a background pool, the bridge of the start origin with every handler bound,
// and the focus, pointer, settings and status the ball reads. Deps() gives the ball's
// dependencies on all of it; the test adds what its case needs.
//
// Declare it before the ball: the ball goes first, then the pool its drops end on,
// then what they use.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/status.h"
#include "host/memory/memory_host.h"
#include "settings/store.h"
#include "support/handlers.h"
#include "support/scratch_dir.h"
#include "system/pointer.h"
#include "windows/ball/window.h"
#include "windows/focus.h"

namespace cvl::windows {

inline constexpr const char* kBallOrigin = "https://site.test";
inline constexpr const char* kBallHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"bbbbbbbbbbbbbbbbbbbbbb"}})";

struct BallRig {
  BallRig()
      : app(Options(), tasks),
        focus(OnTwoScreens(app), clock, log),
        pointer(app.desktop(), clock),
        store(settings::SettingsStore::Load(dir / "settings.json").store),
        status(
            store.get(), false, std::nullopt, []() -> Result<bool> { return false; }, clock, &log,
            []() -> Result<std::string> { return std::string("pc"); }) {
    bridge = std::move(
        bridge::Bridge::New(kBallOrigin, &status, test_support::AllBound(), &log, &clock).value());
  }

  BallWindowDeps Deps() {
    BallWindowDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.store = store.get();
    d.status = &status;
    d.focus = &focus;
    d.pointer = &pointer;
    d.clock = &clock;
    d.tasks = background.get();
    d.log = &log;
    d.startOrigin = kBallOrigin;
    return d;
  }

  cvl::testing::ScratchDir dir;
  SystemClock clock;
  // Drops end on it; it goes before what they use.
  std::unique_ptr<ThreadPool> background = std::make_unique<ThreadPool>(2);
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  std::unique_ptr<bridge::Bridge> bridge;
  host::memory::MemoryApplication app;
  FocusTracker focus;
  system::PointerWatcher pointer;
  std::unique_ptr<settings::SettingsStore> store;
  bridge::ShellStatus status;

 private:
  // The screens and the pointer are there before anything watches them.
  static host::memory::MemoryApplication& OnTwoScreens(host::memory::MemoryApplication& a) {
    a.SetScreens({host::memory::MemoryApplication::MakeScreen("a", 0, 0, 1920, 1080, 1.0, true),
                  host::memory::MemoryApplication::MakeScreen("b", 1920, 0, 1280, 1024, 1.5)});
    a.fake_desktop().SetPointer({100, 100});
    return a;
  }
  host::AppOptions Options() {
    host::AppOptions opts;
    opts.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                             std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return opts;
  }
};

}  // namespace cvl::windows
