/*
 * Builds a desktop application that a test drives by hand, with recording fakes behind its ports.
 * A test sets the fixture's switches, plants settings if it needs them and calls Boot, which makes
 * new fakes, fills the dependencies and runs the application until its host's Run returns. From
 * there work moves when the test drains `tasks`, and time when it advances `clock`. The port
 * factories hand out the same fakes the fixture holds, so a test reads calls back from them and
 * fires callbacks through them. The scratch folder outlasts an application, so a second Boot acts
 * as a restart.
 */
#pragma once
// The application on the in-memory host, a manual clock and a manual task queue.
// The host's Run reports "started" and returns at once, so a test drives start-up
// step by step: Boot runs the first half, Drain runs start and what waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "base/mutex.h"
#include "host/memory/memory_host.h"
#include "support/envelope.h"
#include "support/scratch_dir.h"

namespace cvl::app::testing {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;
using test_support::Env;

// Hands every call to the in-memory application, except that Run only reports the
// application as started.
class StartOnlyHost final : public host::Application {
 public:
  StartOnlyHost(host::AppOptions opts, Executor& tasks) : mem_(std::move(opts), tasks) {}
  // The concrete type, for the scripting calls host::Application does not offer. The reference is
  // good as long as this host lives.
  MemoryApplication& mem() { return mem_; }

  // Runs the callbacks in the order they were registered, on the caller's thread, and enters no
  // loop, so control is back in the test while queued work still waits.
  Status Run() override {
    for (auto& t : started_) t();
    return Ok();
  }
  void Quit() override { mem_.Quit(); }
  bool IsShuttingDown() override { return mem_.IsShuttingDown(); }
  // Kept here and not passed on: this class's Run fires them, and mem_.Run, which is not called,
  // would be the one to fire any handed over.
  void OnStarted(Task t) override { started_.push_back(std::move(t)); }
  void OnSuspend(Task t) override { mem_.OnSuspend(std::move(t)); }
  void OnResume(Task t) override { mem_.OnResume(std::move(t)); }
  void OnShutdown(Task t) override { mem_.OnShutdown(std::move(t)); }
  Status RunOnUiAndWait(Task t) override { return mem_.RunOnUiAndWait(std::move(t)); }
  void PostToUi(Task t) override { mem_.PostToUi(std::move(t)); }
  std::vector<host::Screen> Screens() override { return mem_.Screens(); }
  std::optional<host::Screen> PrimaryScreen() override { return mem_.PrimaryScreen(); }
  std::optional<host::Screen> ScreenById(std::string_view id) override {
    return mem_.ScreenById(id);
  }
  Result<std::shared_ptr<host::Window>> CreateWindow(const host::WindowOptions& o) override {
    return mem_.CreateWindow(o);
  }
  std::shared_ptr<host::Window> FindWindow(std::string_view name) override {
    return mem_.FindWindow(name);
  }
  Status OpenInBrowser(std::string_view url) override { return mem_.OpenInBrowser(url); }
  host::Desktop& desktop() override { return mem_.desktop(); }
  host::KeyValueStore& store() override { return mem_.store(); }
  host::Services services() override { return mem_.services(); }

 private:
  MemoryApplication mem_;
  std::vector<Task> started_;
};

// Fakes of the components behind the application's ports: each records what reached
// it. The application calls them from several tasks and timers.
class FakePet final : public pet::PetPort {
 public:
  // Stores the reason as a string of its own, since the view need not outlive the call.
  void Pause(std::string_view reason, bool on) override {
    MutexLock l(mu_);
    pauses_.emplace_back(reason, on);
  }
  void Shown(bool) override {}
  void Report(const bridge::protocol::BallPetArgs&, bool) override {}
  void Pointer(bool, bool) override {}
  void MoveLoop(bool, MonoTime) override {}
  void Relocate() override {}
  std::int64_t Dropped() override { return 0; }
  std::vector<std::pair<std::string, bool>> pauses() {
    MutexLock l(mu_);
    return pauses_;
  }

 private:
  Mutex mu_;
  std::vector<std::pair<std::string, bool>> pauses_ GUARDED_BY(mu_);
};

// Writes most calls down as one line of text, such as "OnMoveLoop enter", so that a test can
// compare a whole sequence at once. Plain queries like Bounds leave no line, and status reports
// are kept apart in report_ and applied_.
class FakeBall final : public windows::BallPort {
 public:
  // The handle this fake claims. OnActivate and OnMoveLoop answer false for a different one and
  // record nothing, so the application can offer the event to another window.
  static constexpr host::NativeHandle kHandle = 0xBA11;
  bridge::protocol::BallStatusArgs Report() override {
    MutexLock l(mu_);
    return report_;
  }
  // Replaces the whole report, which Report then gives back. applied_ grows even when the same
  // report comes twice.
  void ApplyStatus(const bridge::protocol::BallStatusArgs& a) override {
    MutexLock l(mu_);
    report_ = a;
    ++applied_;
  }
  void Conceal(std::string_view reason) override { add("Conceal " + std::string(reason)); }
  void Reveal(std::string_view reason) override { add("Reveal " + std::string(reason)); }
  void SetTemporarilyHidden(bool hidden) override {
    add(hidden ? "SetTemporarilyHidden true" : "SetTemporarilyHidden false");
  }
  bool IsTemporarilyHidden() override { return false; }
  void Relocate() override { add("Relocate"); }
  bool OnActivate(host::NativeHandle h, bool active, bool) override {
    if (h != kHandle) return false;
    add(active ? "OnActivate active" : "OnActivate inactive");
    return true;
  }
  // The line ends with the number of hit areas, so two areas give a final 2. Their positions are
  // not recorded.
  void SetSurface(Size size, const std::vector<bridge::protocol::Hit>& hits) override {
    add("SetSurface " + std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
        std::to_string(hits.size()));
  }
  void ShowBubbleAt(Rect, const bridge::protocol::BubbleShowArgs& args) override {
    add("ShowBubbleAt " + args.text);
  }
  Status OpenMenu(const std::vector<bridge::protocol::MenuAction>& actions,
                  const std::optional<std::string>&) override {
    add("OpenMenu " + std::to_string(actions.size()));
    return Ok();
  }
  void ApplyPet(const bridge::protocol::BallPetArgs& args) override {
    add(args.is_on ? "ApplyPet on" : "ApplyPet off");
  }
  Rect BallRect() override { return {}; }
  void LogOnExit() override { add("LogOnExit"); }
  bool OnMoveLoop(host::NativeHandle h, bool entering) override {
    if (h != kHandle) return false;
    add(entering ? "OnMoveLoop enter" : "OnMoveLoop leave");
    return true;
  }
  // The body follows after a blank when it has any JSON: "resumed" with an empty body is recorded
  // as plain "Emit resumed".
  bool Emit(std::string_view name, bridge::protocol::Body body) override {
    add("Emit " + std::string(name) + (body.json.empty() ? "" : " " + body.json));
    return true;
  }
  pet::PetPort& Pet() override { return pet; }
  Rect Bounds() override { return Rect{1800, 700, 56, 56}; }

  // Every call but Report and ApplyStatus, in order.
  std::vector<std::string> calls() {
    MutexLock l(mu_);
    return calls_;
  }
  // Compares whole lines, so "Emit" does not count an "Emit quiet".
  int count(const std::string& call) {
    MutexLock l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  int applied() {
    MutexLock l(mu_);
    return applied_;
  }

  FakePet pet;

 private:
  // Takes the lock itself, so the recording methods call it without holding mu_.
  void add(std::string call) {
    MutexLock l(mu_);
    calls_.push_back(std::move(call));
  }
  Mutex mu_;
  bridge::protocol::BallStatusArgs report_ GUARDED_BY(mu_);
  int applied_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// Records like the ball's fake, under a handle of its own. It also keeps the callback through
// which a test plays the window coming to the front or leaving it.
class FakeQuick final : public windows::QuickPort {
 public:
  static constexpr host::NativeHandle kHandle = 0x0C1C;
  void Preload() override { add("Preload"); }
  void ReloadSignedOut() override { add("ReloadSignedOut"); }
  void CollapseForHandoff() override { add("CollapseForHandoff"); }
  // Leaves out what is not set: an empty reason and a time of 0 give "Summon cursor", while a time
  // of 42 would add " @42". Tests count the exact line, so a new part must stay absent by default.
  void Summon(std::string_view anchor, std::string_view reason, std::uint64_t time) override {
    add("Summon " + std::string(anchor) + (reason.empty() ? "" : " " + std::string(reason)) +
        (time != 0 ? " @" + std::to_string(time) : ""));
  }
  void Hide(bool shouldReturn) override { add(shouldReturn ? "Hide return" : "Hide"); }
  void SetHeld(bool held) override { add(held ? "SetHeld on" : "SetHeld off"); }
  bool IsHeld() override { return false; }
  // Records the card's size without its position, and the cast drops any fraction, so a card 220.5
  // wide reads as 220.
  void Resize(Size s, std::optional<bridge::protocol::Hit> card) override {
    add("Resize " + std::to_string(s.width) + "x" + std::to_string(s.height) +
        (card ? " card " + std::to_string(static_cast<int>(card->width)) + "x" +
                    std::to_string(static_cast<int>(card->height))
              : ""));
  }
  Rect Bounds() override { return {}; }
  bool OnMoveLoop(host::NativeHandle h, bool entering) override {
    if (h != kHandle) return false;
    add(entering ? "OnMoveLoop enter" : "OnMoveLoop leave");
    return true;
  }
  bool OnActivate(host::NativeHandle h, bool active) override {
    if (h != kHandle) return false;
    add(active ? "OnActivate active" : "OnActivate inactive");
    return true;
  }
  std::vector<std::string> calls() {
    MutexLock l(mu_);
    return calls_;
  }
  int count(const std::string& call) {
    MutexLock l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

  // What the application gave it to report being in front.
  std::function<void(bool)> front;

 private:
  void add(std::string call) {
    MutexLock l(mu_);
    calls_.push_back(std::move(call));
  }
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// Counts the two ways of opening the dialog and keeps copies of what else it is told. It makes no
// window, so a test that needs the "update" window has to set realUpdates.
class FakeDialog final : public windows::UpdateDialogPort {
 public:
  void Open() override { ++opens; }
  void ShowReleaseNotes() override { ++notes; }
  // Keeps each state in order of arrival and compares no generations, so a test sees what the
  // application sent, an older state included.
  void Refresh(const bridge::UpdateState& state) override {
    MutexLock l(mu_);
    refreshed_.push_back(state);
  }
  void SetTheme(std::string_view theme) override {
    MutexLock l(mu_);
    theme_ = std::string(theme);
  }
  void Receive(std::string_view message, const std::optional<host::OriginInfo>&) override {
    MutexLock l(mu_);
    received_.emplace_back(message);
  }
  std::vector<bridge::UpdateState> refreshed() {
    MutexLock l(mu_);
    return refreshed_;
  }
  std::vector<std::string> received() {
    MutexLock l(mu_);
    return received_;
  }
  std::string theme() {
    MutexLock l(mu_);
    return theme_;
  }
  std::atomic<int> notes{0};
  std::atomic<int> opens{0};

 private:
  Mutex mu_;
  std::vector<bridge::UpdateState> refreshed_ GUARDED_BY(mu_);
  std::vector<std::string> received_ GUARDED_BY(mu_);
  std::string theme_ GUARDED_BY(mu_);
};

// Answers with scripted results. Unscripted, Start and InstallNow succeed and CheckNow gives a
// default state.
class FakeUpdates final : public updates::UpdatesPort {
 public:
  // Counted before the answer is chosen, so a start scripted to fail counts too.
  Status Start() override {
    ++starts;
    MutexLock l(mu_);
    return start_;
  }
  Result<bridge::UpdateState> CheckNow() override {
    ++checks;
    MutexLock l(mu_);
    return check_;
  }
  // Outside "ready", as the manager does: "quit" ends the application at once.
  Status InstallNow(std::string_view intent) override {
    Status out = Ok();
    {
      // The lock covers the record and the copy of the answer and is gone before `end` runs. That
      // callback enters the application, and a call from there back into this fake would otherwise
      // wait for a mutex its own thread holds.
      MutexLock l(mu_);
      intents_.emplace_back(intent);
      out = install_;
    }
    // A scripted failure keeps its recorded intent but does not end the application. Neither does
    // any intent but "quit", or an `end` no factory has set.
    if (out.ok() && intent == "quit" && end) end();
    return out;
  }
  void ApplyWhenIdle() override { ++idleApplies; }

  // Call it after Boot, which replaces `updates` and with it any earlier script. To shape the
  // answer of Start, call it before the queue is drained.
  void Script(Status start, Result<bridge::UpdateState> check, Status install) {
    MutexLock l(mu_);
    start_ = std::move(start);
    check_ = std::move(check);
    install_ = std::move(install);
  }
  std::vector<std::string> intents() {
    MutexLock l(mu_);
    return intents_;
  }
  std::function<void()> end;  // set before the application starts
  std::atomic<int> idleApplies{0};
  std::atomic<int> starts{0};
  std::atomic<int> checks{0};

 private:
  Mutex mu_;
  Status start_ GUARDED_BY(mu_) = Ok();
  Result<bridge::UpdateState> check_ GUARDED_BY(mu_) = bridge::UpdateState{};
  Status install_ GUARDED_BY(mu_) = Ok();
  std::vector<std::string> intents_ GUARDED_BY(mu_);
};

class AppTest : public ::testing::Test {
 protected:
  // Must stay the folder the application itself uses below its cache folder; otherwise planted
  // settings go unread and the log is looked for in the wrong place.
  std::string Folder() { return dir.path() + "/com.corvella.life"; }
  std::string SettingsPath() { return Folder() + "/settings.json"; }
  std::string SettingsText() { return cvl::testing::ReadFileText(SettingsPath()); }
  std::string LogText() { return cvl::testing::ReadFileText(Folder() + "/shell.log"); }

  // Makes the folder first, because before the first Boot nothing else has.
  void WriteSettings(const std::string& json) {
    std::filesystem::create_directories(Folder());
    cvl::testing::WriteFileText(SettingsPath(), json);
  }

  // Run's first half; the host's loop is not entered.
  Status Boot(std::vector<std::string> args = {}) {
    // `mem` points into the former application's host, so it is cleared here. A start that ends
    // before asking for a host leaves 0 and null behind.
    hosts = 0;
    mem = nullptr;
    Deps d;
    d.clock = &clock;
    d.tasks = &tasks;
    d.args = std::move(args);
    // A pointer into the fixture's own optional: leave buildProfile as it is while the application
    // lives.
    if (buildProfile) d.profile = &*buildProfile;
    d.cache_folder = [this]() -> Result<std::string> { return dir.path(); };
    // Fresh fakes for every application; without ports the components are not built.
    ball = std::make_shared<FakeBall>();
    quick = std::make_shared<FakeQuick>();
    dialog = std::make_shared<FakeDialog>();
    updates = std::make_shared<FakeUpdates>();
    // The fakes exist either way, so a test without ports can still check that nothing reached
    // them.
    if (withPorts) {
      d.ports.dialog = [this](const PortContext&) -> std::shared_ptr<windows::UpdateDialogPort> {
        return dialog;
      };
      d.ports.ball = [this](const PortContext& c) -> std::shared_ptr<windows::BallPort> {
        EXPECT_NE(c.main, nullptr) << "the ball comes after the main window";
        return ball;
      };
      d.ports.quick = [this](const PortContext& c) -> std::shared_ptr<windows::QuickPort> {
        EXPECT_EQ(c.ball, ball) << "the quick-entry window comes after the ball";
        // The fake takes over the application's callback, so calling quick->front(true) in a test
        // acts as the window coming to the front.
        quick->front = c.quickFront;
        return quick;
      };
      d.ports.updates = [this](const PortContext& c) -> std::shared_ptr<updates::UpdatesPort> {
        EXPECT_EQ(c.quick, quick);
        EXPECT_EQ(c.dialog, dialog);
        updates->end = c.endApplication;
        return updates;
      };
      // Replaces two of the four factories set above. Ball and quick entry stay fakes, while the
      // fixture's `dialog` and `updates` are then not handed to the application.
      if (realUpdates) {
        d.ports.dialog = MakeUpdateDialog;
        d.ports.updates = MakeUpdateManager;
      }
    }
    // Last of the port changes, so it can override any factory above.
    if (editPorts) editPorts(d.ports);
    d.host = [this](host::AppOptions o) -> Result<std::unique_ptr<host::Application>> {
      ++hosts;
      auto h = std::make_unique<StartOnlyHost>(std::move(o), tasks);
      // Taken before the host is moved into the result. Moving the owner does not move the host,
      // so the pointer stays good until the host is destroyed, which app.reset() may do.
      mem = &h->mem();
      if (onHost) onHost(*mem);
      return std::unique_ptr<host::Application>(std::move(h));
    };
    // The assignment destroys a former application after the new one is constructed. Tests that
    // restart call app.reset() first, so that two do not share the folder.
    app = std::make_unique<DesktopApp>(std::move(d));
    return app->Run();
  }

  // Boots and lets start run, so the gate is open.
  void BootStarted(std::vector<std::string> args = {}) {
    // Needs a start that makes a host, since `mem` is used below. A fatal failure here leaves this
    // helper, not the test that called it.
    ASSERT_TRUE(Boot(std::move(args)).ok());
    // Tasks go first, because start runs there and can leave work for the UI queue, which is
    // drained next.
    tasks.Drain();
    mem->DrainUi();
    ASSERT_TRUE(app->isStarted());
  }

  std::shared_ptr<MemoryWindow> Window(const std::string& name) {
    host::WindowOptions o;
    o.name = name;
    o.url = profile::Current().start_origin + "/";
    // A name is one window: one the shell made already now shows the site's page.
    if (auto made = mem->Get(name)) {
      made->CommitPage(o.url);
      made->SetPageReady(true);
      return made;
    }
    return std::static_pointer_cast<MemoryWindow>(mem->CreateWindow(o).value());
  }

  // Moves on by one character after each hit, so overlapping hits count: "aa" is found twice in
  // "aaa". `what` must not be empty.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // One folder for the whole test, so settings and log carry over from one Boot to the next.
  cvl::testing::ScratchDir dir;
  ManualClock clock;
  ManualExecutor tasks;
  int hosts = 0;
  MemoryApplication* mem = nullptr;
  bool withPorts = true;
  // The build profile the application gets; the program's own when empty.
  std::optional<profile::BuildProfile> buildProfile;
  // Changes the ports after the fixture has set them: a factory that fails, say.
  std::function<void(Ports&)> editPorts;
  // The application's own update manager and dialog in place of the fakes.
  bool realUpdates = false;
  // Runs on each new host before the application uses it: scripts its services.
  std::function<void(MemoryApplication&)> onHost;
  // This and the three fakes below are replaced by each Boot, so their counts begin at zero after
  // a restart.
  std::shared_ptr<FakeBall> ball;
  std::shared_ptr<FakeQuick> quick;
  std::shared_ptr<FakeDialog> dialog;
  std::shared_ptr<FakeUpdates> updates;
  // Declared last and so destroyed first, while the clock, the queue and the fakes it uses still
  // exist.
  std::unique_ptr<DesktopApp> app;
};

}  // namespace cvl::app::testing
