// Publications asked for from many threads while settings change on others and the
// clock runs the publication timer on yet another: every verified page gets state
// events, and the last one shows the last change. And a status taken down while its
// publication runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bridge/status.h"
#include "host/memory/memory_host.h"
#include "support/scratch_dir.h"
#include "support/signal.h"

namespace cvl::bridge {
namespace {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;
using namespace std::chrono_literals;

// The bridge is made for this origin and each hello below is delivered as coming from it.
constexpr const char* kOrigin = "https://life.example.com";

// A handler that succeeds with a null body. The tests here are about publishing, but the command
// table needs a handler in each slot.
template <class A>
protocol::Handler<A> Ok() {
  return [](const std::string&, const A&) -> Result<Body> { return Body::Null(); };
}

TEST(StatusConcurrency, PublicationsFromManyThreadsReachEveryVerifiedPage) {
  cvl::testing::ScratchDir dir;
  auto loaded = settings::SettingsStore::Load(dir / "settings.json");
  // Time moves only through Advance, so publications that wait for the timer run on the thread
  // that advances the clock.
  ManualClock clock;
  InlineExecutor tasks;
  MemoryApplication app(host::AppOptions{}, tasks);
  // The status keeps using the store, clock and settings behind these pointers and references, so
  // they are declared before it and destroyed after it.
  ShellStatus status(
      loaded.store.get(), false, std::nullopt, [] { return Result<bool>(false); }, clock, nullptr,
      [] { return Result<std::string>("desk"); });
  protocol::Handlers h;
  h.title_set = Ok<protocol::TitleSetArgs>();
  h.page_state = Ok<protocol::PageStateArgs>();
  h.window_open = Ok<protocol::WindowOpenArgs>();
  h.browser_open = Ok<protocol::BrowserOpenArgs>();
  h.main_open = Ok<protocol::MainOpenArgs>();
  h.quick_show = Ok<protocol::QuickShowArgs>();
  h.quick_hide = Ok<protocol::QuickHideArgs>();
  h.quick_held = Ok<protocol::QuickHeldArgs>();
  h.quick_resize = Ok<protocol::QuickResizeArgs>();
  h.bubble_show = Ok<protocol::BubbleShowArgs>();
  h.ball_status = Ok<protocol::BallStatusArgs>();
  h.ball_surface = Ok<protocol::BallSurfaceArgs>();
  h.ball_menu = Ok<protocol::BallMenuArgs>();
  h.ball_pet = Ok<protocol::BallPetArgs>();
  h.notify_show = Ok<protocol::NotifyShowArgs>();
  h.tip_dismiss = Ok<protocol::TipDismissArgs>();
  h.settings_change = Ok<protocol::SettingsChangeArgs>();
  h.update_check = Ok<protocol::NoArgs>();
  h.update_install = Ok<protocol::NoArgs>();
  h.window_minimise = Ok<protocol::NoArgs>();
  h.window_toggle_maximise = Ok<protocol::NoArgs>();
  h.window_close = Ok<protocol::NoArgs>();
  auto bridge = Bridge::New(kOrigin, &status, h, nullptr).value();

  std::vector<std::shared_ptr<MemoryWindow>> pages;
  for (const char* name : {"main", "ball", "quick", "extra-1"}) {
    host::WindowOptions o;
    o.name = name;
    auto w = std::static_pointer_cast<MemoryWindow>(app.CreateWindow(o).value());
    bridge->Receive(w,
                    R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})",
                    host::memory::PageOrigin(kOrigin));
    // Discards what the hello itself caused to be sent, so the scripts taken at the end come from
    // the publications below.
    w->TakeScripts();
    pages.push_back(w);
  }
  // Atomic, since the listener may be called on a different thread from the one that reads the
  // count.
  std::atomic<int> listened{0};
  status.SetOnPublish([&](const Snapshot&) { ++listened; });

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) clock.Advance(10ms);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the other captures outlive the threads,
    // which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        status.Publish([&](Status& s) { s.hotkey_status = "t" + std::to_string(t); });
        if (t == 0 && i % 10 == 0) {
          EXPECT_TRUE(loaded.store
                          ->Change([&](settings::Settings& s) {
                            // i runs 0, 10, ... 90, giving "Alt+0" to "Alt+9". A single thread
                            // makes these changes, so the final hotkey is known in spite of the
                            // race.
                            s.hotkey = "Alt+" + std::to_string(i / 10);
                          })
                          .ok());
        }
        (void)status.SnapshotFor("main");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Published after the writers are joined, so no "t0" to "t3" can follow it.
  status.Publish([](Status& s) { s.hotkey_status = "last"; });
  stop = true;
  ticker.join();
  // The ticker may have stopped before the timer for the last publication was due. One more step,
  // taken with no other thread running, lets it fire.
  clock.Advance(100ms);

  // How many of the publications run together into one depends on timing, so the exact number
  // cannot be expected. What must hold is that the last script on each page shows both final
  // values.
  EXPECT_GE(listened.load(), 1);
  for (auto& w : pages) {
    auto scripts = w->TakeScripts();
    ASSERT_FALSE(scripts.empty()) << w->name();
    EXPECT_NE(scripts.back().find(R"("hotkey_status":"last")"), std::string::npos)
        << scripts.back();
    EXPECT_NE(scripts.back().find(R"("hotkey":"Alt+9")"), std::string::npos) << scripts.back();
  }
}

// The owner frees what the listener uses once the status is gone; the publication in
// progress must have finished by then.
TEST(StatusConcurrency, DestroyingTheStatusWaitsForThePublicationInProgress) {
  using cvl::testing::kForever;
  using cvl::testing::kWouldHaveReturned;
  using cvl::testing::Signal;
  cvl::testing::ScratchDir dir;
  auto loaded = settings::SettingsStore::Load(dir / "settings.json");
  ManualClock clock;
  auto status =
      std::make_unique<ShellStatus>(loaded.store.get(), false, std::nullopt, nullptr, clock,
                                    nullptr, [] { return Result<std::string>("desk"); });
  // Stands for whatever the listener borrows from its owner. The listener holds a plain pointer to
  // it, which is valid only until the owner resets it.
  auto owned = std::make_unique<std::atomic<int>>(0);
  Signal entered, release, destroyed;
  std::atomic<bool> destroyedWhileListening{false};
  status->SetOnPublish([&, seen = owned.get()](const Snapshot&) {
    entered.Raise();
    release.WaitFor(kForever);
    // Looked at after the listener is let go: if the destructor had returned by now, the owner
    // would be free to delete the counter used on the next line.
    destroyedWhileListening = destroyed.Raised();
    seen->fetch_add(1);
  });
  status->Publish();
  // The listener blocks inside Advance, which therefore needs its own thread; the test thread has
  // to stay free to release it.
  std::thread clockThread([&] { clock.Advance(100ms); });
  // The publication must be inside the listener before the owner starts, or the destructor would
  // have nothing to wait for.
  ASSERT_TRUE(entered.WaitFor(kForever));

  std::thread owner([&] {
    status.reset();
    destroyed.Raise();
    owned.reset();
  });
  // Here a timeout is the good outcome. It gives a destructor that does not wait enough time to
  // return and raise the signal. The listener is released only afterwards, which lets the
  // destructor finish and the joins complete.
  EXPECT_FALSE(destroyed.WaitFor(kWouldHaveReturned)) << "the status went while it published";
  release.Raise();
  owner.join();
  clockThread.join();
  EXPECT_FALSE(destroyedWhileListening.load());
}

}  // namespace
}  // namespace cvl::bridge
