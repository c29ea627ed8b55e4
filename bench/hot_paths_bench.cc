// The hot paths: a page message through Bridge::Receive to the reply script run in the
// (in-memory) page, rejected messages, events and state broadcasts, snapshots and a
// settings change with its file write.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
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

namespace cvl {
namespace {

using bridge::Body;
using host::memory::MemoryApplication;
using host::memory::MemoryWindow;
namespace proto = bridge::protocol;

// The bridge is made for this origin, and both the windows' URL and World::trusted are built from
// it, so the ordinary messages arrive with the origin the bridge was given.
constexpr const char* kOrigin = "https://life.example.com";

// Keeps the records off any file: logging on rejection is measured, writing is not.
class DiscardSink final : public LogSink {
 public:
  // Takes only the record's address, which keeps the compiler from dropping the work of building
  // the record; nothing is copied or stored.
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

// A bridge on the in-memory host with the real shell status behind it.
struct World {
  // Members are initialised in the order they are declared below, not in the order of this list:
  // dir must come before loaded, tasks before app, and log, clock and loaded before status.
  World()
      : log(std::make_shared<DiscardSink>(), nullptr),
        app(host::AppOptions{}, tasks),
        loaded(settings::SettingsStore::Load(dir / "settings.json")),
        status(
            loaded.store.get(), false, std::nullopt, [] { return Result<bool>(false); }, clock,
            &log, [] { return Result<std::string>("desk"); }) {
    // Made in the body because it needs the finished status. It is handed plain pointers to status
    // and log; being declared after both, it is destroyed before them.
    bridge =
        std::move(bridge::Bridge::New(kOrigin, &status, test_support::AllBound(), &log).value());
  }
  // With `hello` set, the page greets the bridge before the window is returned, and the script
  // left by the greeting is taken out, so the timed loops start after the handshake. The cast is
  // unchecked and relies on app being a MemoryApplication.
  std::shared_ptr<MemoryWindow> Window(const std::string& name, bool hello) {
    host::WindowOptions o;
    o.name = name;
    o.url = std::string(kOrigin) + "/";
    auto w = std::static_pointer_cast<MemoryWindow>(app.CreateWindow(o).value());
    if (hello) {
      bridge->Receive(w,
                      R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})",
                      trusted);
      w->TakeScripts();
    }
    // The loops run for as many iterations as the library picks; kept scripts would pile up with
    // them and distort the timing.
    w->SetKeepScripts(false);
    return w;
  }

  testing::ScratchDir dir;
  Logger log;
  InlineExecutor tasks;
  MemoryApplication app;
  ManualClock clock;
  settings::Loaded loaded;
  bridge::ShellStatus status;
  std::unique_ptr<bridge::Bridge> bridge;
  std::optional<host::OriginInfo> trusted = host::memory::PageOrigin(kOrigin);
};

// The in-memory page only counts what it is given: what is measured is the shell's
// side, up to the script handed to the page.
inline void Drain(MemoryWindow&, std::int64_t) {}

std::string BallStatus() {
  // About 150 bytes, as a ball page sends it.
  return R"({"v":1,"id":4711,"cmd":"ball.status","args":{"mode":"ready","action_name":"今日待办","due_tasks":12,"due_soon":3,"theme":"night"}})";
}

// Builds a message exactly 16 bytes below kMaxMessageBytes: the path fills what head, tail and the
// margin leave. The limit must exceed those three together, since the unsigned subtraction would
// wrap.
std::string PageStateNearLimit() {
  std::string head =
      R"({"v":1,"id":9,"cmd":"page.state","args":{"has_unsaved":true,"path":"/life/docs/)";
  std::string tail = R"("}})";
  std::string path(proto::kMaxMessageBytes - head.size() - tail.size() - 16, 'a');
  // Puts a slash at 0, 64, 128 and so on, giving segments of 63 letters. The head already ends in
  // a slash, which is why index 0 is overwritten next.
  for (size_t i = 0; i < path.size(); i += 64) path[i] = '/';
  path[0] = 'x';  // no "//": the path must pass the site-path rule
  return head + path + tail;
}

// World, window and handshake are set up before the loop, so only Receive and the empty Drain are
// timed. The same message, id included, is sent each time.
void RunReceive(benchmark::State& state, const std::string& window, const std::string& message) {
  World world;
  auto w = world.Window(window, true);
  std::int64_t i = 0;
  for (auto _ : state) {
    world.bridge->Receive(w, message, world.trusted);
    Drain(*w, i++);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  state.counters["bytes"] = static_cast<double>(message.size());
}

// The window has already greeted once in World::Window, so this times a repeated hello with the
// same page id.
void BM_ReceiveHello(benchmark::State& state) {
  RunReceive(state, "main",
             R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})");
}
void BM_ReceiveBallStatus(benchmark::State& state) {
  RunReceive(state, "ball", BallStatus());
}
// Sends identical values every time, whereas BM_SettingsChange flips its value on each pass.
void BM_ReceiveSettingsChange(benchmark::State& state) {
  RunReceive(
      state, "main",
      R"({"v":1,"id":12,"cmd":"settings.change","args":{"is_ball_visible":true,"hotkey":"Ctrl+Alt+K","close_main_action":"tray"}})");
}
void BM_ReceivePageState16K(benchmark::State& state) {
  RunReceive(state, "main", PageStateNearLimit());
}

// The window has said hello with the trusted origin first, so a refusal comes from the message or
// origin given here and not from a missing handshake.
void RunRejected(benchmark::State& state, const std::string& message,
                 std::optional<host::OriginInfo> origin) {
  World world;
  auto w = world.Window("main", true);
  for (auto _ : state) world.bridge->Receive(w, message, origin);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
void BM_RejectBadOrigin(benchmark::State& state) {
  RunRejected(state, BallStatus(), host::memory::PageOrigin("https://evil.example.com"));
}
void BM_RejectNotJson(benchmark::State& state) {
  RunRejected(state, "this is not json at all, only text from a confused page",
              host::memory::PageOrigin(kOrigin));
}
// One byte over the limit. Spaces alone are not JSON either, so the content could not pass even
// without the limit.
void BM_RejectOversize(benchmark::State& state) {
  RunRejected(state, std::string(proto::kMaxMessageBytes + 1, ' '),
              host::memory::PageOrigin(kOrigin));
}

// Opens n windows with distinct names: 1 gives main, 4 gives main, ball, quick and extra-3. The
// loop counts on from the windows already made; n below 1 still yields main.
std::vector<std::shared_ptr<MemoryWindow>> Channels(World& world, int n) {
  std::vector<std::shared_ptr<MemoryWindow>> ws;
  ws.push_back(world.Window("main", true));
  if (n > 1) ws.push_back(world.Window("ball", true));
  if (n > 2) ws.push_back(world.Window("quick", true));
  for (int i = static_cast<int>(ws.size()); i < n; ++i)
    ws.push_back(world.Window("extra-" + std::to_string(i), true));
  return ws;
}

void BM_Emit(benchmark::State& state) {
  World world;
  auto ws = Channels(world, static_cast<int>(state.range(0)));
  const Body body{R"({"path":"/life/tasks","reason":"notify"})"};
  std::int64_t i = 0;
  for (auto _ : state) {
    for (auto& w : ws) world.bridge->Emit(w, "navigate", body);
    for (auto& w : ws) Drain(*w, i);
    ++i;
  }
  // An item is one event to one window: with 4 windows, each iteration counts as 4, so the rates
  // for different window counts can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Makes one call per iteration however many windows there are, but counts items per window as
// BM_Emit does, so the two rates can be set side by side.
void BM_BroadcastState(benchmark::State& state) {
  World world;
  auto ws = Channels(world, static_cast<int>(state.range(0)));
  std::int64_t i = 0;
  for (auto _ : state) {
    world.bridge->broadcastState();
    for (auto& w : ws) Drain(*w, i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// No window is opened here: the snapshot is asked for by name alone, directly from the status and
// without the bridge.
void BM_ShellStatusSnapshot(benchmark::State& state) {
  World world;
  for (auto _ : state) benchmark::DoNotOptimize(world.status.Snapshot("ball"));
}

void BM_SettingsChange(benchmark::State& state) {
  testing::ScratchDir dir;
  auto loaded = settings::SettingsStore::Load(dir / "settings.json");
  bool on = false;
  for (auto _ : state) {
    // Flipping gives true, false, true and so on, so each change differs from the one before it.
    on = !on;
    Status s = loaded.store->Change([on](settings::Settings& v) { v.is_edge_autohide = on; });
    if (!s.ok()) state.SkipWithError("settings write failed");
  }
}

BENCHMARK(BM_ReceiveHello);
BENCHMARK(BM_ReceiveBallStatus);
BENCHMARK(BM_ReceiveSettingsChange);
BENCHMARK(BM_ReceivePageState16K);
BENCHMARK(BM_RejectBadOrigin);
BENCHMARK(BM_RejectNotJson);
BENCHMARK(BM_RejectOversize);
// The argument is the number of windows, read back through state.range(0).
BENCHMARK(BM_Emit)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BroadcastState)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_ShellStatusSnapshot);
BENCHMARK(BM_SettingsChange);

}  // namespace
}  // namespace cvl
