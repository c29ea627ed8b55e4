#pragma once
// The ball window on the in-memory host with a manual clock: one 1920×1080 screen at
// scale 1 (work area 1920×1040), the pointer far from the ball, and a pet that records
// what it is told. Time moves only when the test advances it.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "bridge/status.h"
#include "host/memory/memory_host.h"
#include "settings/store.h"
#include "support/handlers.h"
#include "support/scratch_dir.h"
#include "system/pointer.h"
#include "windows/ball/window.h"
#include "windows/focus.h"

namespace cvl::windows::testing {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

inline constexpr const char* kBallOrigin = "https://site.test";
inline constexpr const char* kBallHello =
    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"bbbbbbbbbbbbbbbbbbbbbb"}})";
inline constexpr const char* kBallBye = R"({"v":1,"id":2,"cmd":"bye"})";
inline constexpr host::NativeHandle kWorkWindow = 500;

// The ball at its default place on the default screen: docked right at two thirds.
inline constexpr Rect kDefaultBall{1856, 653, 56, 56};
inline constexpr Rect kDefaultWindow{1844, 621, 80, 120};

class RecordingPet final : public pet::PetPort {
 public:
  void Pause(std::string_view reason, bool on) override {
    add(std::string("Pause ") + std::string(reason) + (on ? " on" : " off"));
  }
  void Shown(bool shown) override { add(shown ? "Shown true" : "Shown false"); }
  void Report(const bridge::protocol::BallPetArgs& args, bool shouldFall) override {
    add(std::string("Report ") + (args.is_on ? "on" : "off") + (shouldFall ? " fall" : ""));
  }
  void Pointer(bool near, bool over) override {
    add(std::string("Pointer ") + (near ? "near" : "far") + (over ? " over" : ""));
  }
  void MoveLoop(bool entering, MonoTime) override {
    add(entering ? "MoveLoop enter" : "MoveLoop leave");
  }
  void Relocate() override { add("Relocate"); }
  std::int64_t Dropped() override { return 7; }

  std::vector<std::string> Take() {
    MutexLock l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string c) {
    MutexLock l(mu_);
    calls_.push_back(std::move(c));
  }
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

class BallTest : public ::testing::Test {
 protected:
  BallTest() {
    app.fake_desktop().AddForeignWindow(kWorkWindow);
    app.fake_desktop().SetForeground(kWorkWindow);
    app.fake_desktop().SetPointer({100, 100});
  }
  ~BallTest() override {
    ball.reset();
    if (status) status->Stop();
    bridge.reset();
    status.reset();
  }

  host::AppOptions Options() {
    host::AppOptions o;
    o.on_message = [this](const std::shared_ptr<host::Window>& w, std::string m,
                          std::optional<host::OriginInfo> origin) {
      bridge->Receive(w, m, origin);
    };
    return o;
  }

  // Makes the ball from `initial` settings (the defaults when empty).
  void Make() {
    if (!initial.empty()) cvl::testing::WriteFileText(dir / "settings.json", initial);
    store = settings::SettingsStore::Load(dir / "settings.json").store;
    status = std::make_unique<bridge::ShellStatus>(
        store.get(), false, std::nullopt, []() -> Result<bool> { return false; }, clock, &log,
        []() -> Result<std::string> { return std::string("pc"); });
    bridge = std::move(
        bridge::Bridge::New(kBallOrigin, status.get(), test_support::AllBound(), &log, &clock)
            .value());
    BallWindowDeps d;
    d.app = &app;
    d.bridge = bridge.get();
    d.store = store.get();
    d.status = status.get();
    d.focus = &focus;
    d.pointer = &pointer;
    d.clock = &clock;
    d.tasks = &background;
    d.log = &log;
    d.startOrigin = kBallOrigin;
    d.hold = hold;
    d.tip = [this](std::string_view title) { tips.emplace_back(title); };
    d.openMain = [this](const std::string& path) { opened.push_back(path); };
    d.openMenu = [this](std::vector<MenuItem> items, std::string theme, Point at) {
      menu = std::move(items);
      menuTheme = std::move(theme);
      menuAt = at;
      ++menus;
    };
    d.quit = [this] { ++quits; };
    if (!ownPet) d.pet = pet;
    d.petRandom = [this] {
      MutexLock l(drawMu);
      if (draws.empty()) return 0.0;
      double r = draws.front();
      draws.pop_front();
      return r;
    };
    auto made = NewBallWindow(std::move(d));
    ASSERT_TRUE(made.ok()) << made.error().text();
    ball = *made;
    w = app.Get("ball");
    ASSERT_NE(w, nullptr);
    app.DrainUi();
  }

  void Hello() {
    w->PostFromPage(kBallHello);
    w->TakeScripts();
  }
  void Status(const std::string& mode, const std::string& theme = "cozy") {
    bridge::protocol::BallStatusArgs a;
    a.mode = mode;
    if (mode == "ready") {
      a.action_name = "任务";
      a.due_tasks = 2;
      a.due_soon = 1;
      a.theme = theme;
    }
    ball->ApplyStatus(a);
  }
  // Verified and "ready": shown at its place.
  void Shown() {
    Hello();
    Status("ready");
    ASSERT_TRUE(w->IsVisible());
  }
  void Pointer(Point p) { app.fake_desktop().SetPointer(p); }
  void Autohide(bool on) {
    ASSERT_TRUE(store->Change([on](settings::Settings& s) { s.is_edge_autohide = on; }).ok());
  }

  // The events the page received since the last call, as script text.
  std::string Events() {
    std::string all;
    for (auto& s : w->TakeScripts()) all += s;
    return all;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string LogText() {
    std::string all;
    for (auto& l : sink->Lines()) all += l;
    return all;
  }
  bridge::BallState Published() {
    clock.Advance(std::chrono::milliseconds(100));
    return status->SnapshotFor("ball").ball;
  }
  std::optional<settings::BallPosition> Stored() { return store->Snapshot().ball_position; }

  // The user drags the window to `to` (its top-left, physical px) and lets go.
  void Drag(Point to) {
    ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), true));
    Rect r = w->PhysicalBounds();
    w->SetPhysicalBounds({to.x, to.y, r.width, r.height});
    ASSERT_TRUE(ball->OnMoveLoop(w->Handle(), false));
    background.Drain();
  }

  cvl::testing::ScratchDir dir;
  std::string initial;
  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;       // page messages
  ManualExecutor background;  // the end of a drag
  MemoryApplication app{Options(), tasks};
  FocusTracker focus{app, clock, log};
  // As on X11: the watcher rests while the pointer stays put, so every test here also
  // shows that the ball's timing does not depend on a steady stream of samples.
  bool reportsMotion = (app.fake_desktop().ReportPointerMotion(true), true);
  system::PointerWatcher pointer{app.desktop(), clock};
  std::unique_ptr<settings::SettingsStore> store;
  std::unique_ptr<bridge::ShellStatus> status;
  std::unique_ptr<bridge::Bridge> bridge;
  std::shared_ptr<RecordingPet> pet = std::make_shared<RecordingPet>();
  // The ball runs its own pet runtime (frame threads on the manual clock) in place of
  // the recording pet, with these random draws (0 once none is left).
  bool ownPet = false;
  // Holds the ball's page until released; null: it loads at once.
  PageHold* hold = nullptr;
  Mutex drawMu;
  std::deque<double> draws GUARDED_BY(drawMu);
  std::shared_ptr<BallWindow> ball;
  std::shared_ptr<MemoryWindow> w;

  std::vector<std::string> tips, opened;
  std::vector<MenuItem> menu;
  std::string menuTheme;
  Point menuAt;
  int menus = 0, quits = 0;
};

}  // namespace cvl::windows::testing
