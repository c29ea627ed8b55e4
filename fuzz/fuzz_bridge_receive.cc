// Bridge::Receive end to end on the in-memory host: fuzzed windows, origins and
// messages, with two pages that said hello. Every script a page receives is one
// call of the page's receiver with one JSON value that holds no raw '<'.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "bridge/bridge.h"
#include "fuzz_support.h"
#include "host/memory/memory_host.h"

namespace {
using namespace cvl;
using namespace cvl::bridge;

constexpr const char* kOrigin = "https://life.example.com";
// The `&&` guard makes the script do nothing on a page without the receiver object.
constexpr std::string_view kHead = "window.__cvlDesktop&&window.__cvlDesktop.receive(";

// `kind` is pasted in unescaped, so the body is valid JSON only for kinds that need no escaping.
class FixedStatus : public SnapshotSource {
 public:
  Body Snapshot(std::string_view kind) override {
    return Body{"{\"window\":\"" + std::string(kind) + "\"}"};
  }
  void AttachBridge(Bridge*) override {}
};

void CheckScripts(const std::shared_ptr<host::memory::MemoryWindow>& w) {
  for (const std::string& s : w->TakeScripts()) {
    // Requires at least one byte between the head and the closing parenthesis, which also keeps
    // the length subtraction below from wrapping.
    CVL_FUZZ_CHECK(s.size() > kHead.size() + 1);
    CVL_FUZZ_CHECK(std::string_view(s).substr(0, kHead.size()) == kHead);
    CVL_FUZZ_CHECK(s.back() == ')');
    std::string_view json = std::string_view(s).substr(kHead.size(), s.size() - kHead.size() - 1);
    CVL_FUZZ_CHECK(json.find('<') == std::string_view::npos);
    // Parsing the whole remainder as one object rules out a second argument or statement after it.
    auto doc = json::Doc::Parse(json);
    CVL_FUZZ_CHECK(doc.ok() && doc->root().kind == json::Kind::Object);
  }
}
}  // namespace

// `status`, `app` and `tasks` are declared before the bridge, so they are destroyed after it and
// the raw pointer to `status` stays valid for the bridge's lifetime.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  InlineExecutor tasks;
  host::memory::MemoryApplication app(host::AppOptions{}, tasks);
  FixedStatus status;
  auto made = Bridge::New(kOrigin, &status, fuzz::AcceptAll(), nullptr);
  CVL_FUZZ_CHECK(made.ok());
  std::unique_ptr<Bridge> bridge = std::move(made.value());

  static const char* kNames[] = {"main", "ball", "quick", "extra-1", "extra-0", "menu"};
  std::vector<std::shared_ptr<host::memory::MemoryWindow>> windows;
  for (const char* n : kNames) {
    host::WindowOptions o;
    o.name = n;
    o.url = std::string(kOrigin) + "/";
    windows.push_back(
        std::static_pointer_cast<host::memory::MemoryWindow>(app.CreateWindow(o).value()));
  }
  const host::OriginInfo trusted = host::memory::PageOrigin(kOrigin);
  // Sent before any fuzzed input, for "main" and "ball" only; the other four windows enter the
  // loop without a hello.
  bridge->Receive(windows[0],
                  R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"aaaaaaaaaaaaaaaaaaaaaa"}})",
                  trusted);
  bridge->Receive(windows[1],
                  R"({"v":1,"id":1,"cmd":"hello","args":{"page_id":"bbbbbbbbbbbbbbbbbbbbbb"}})",
                  trusted);

  // Each round draws at least one byte for the window index, so the loop ends.
  while (in.remaining_bytes() > 0) {
    auto& w = windows[in.ConsumeIntegralInRange<std::size_t>(0, windows.size() - 1)];
    std::optional<host::OriginInfo> origin;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        origin = trusted;
        break;
      case 1:
        origin = host::memory::PageOrigin(std::string(kOrigin) + "/life/");
        break;
      case 2:
        // This case and the next fuzz one argument at a time and hold the other at the trusted
        // origin.
        origin = host::memory::FrameOrigin(in.ConsumeRandomLengthString(64), kOrigin);
        break;
      case 3:
        origin = host::memory::FrameOrigin(kOrigin, in.ConsumeRandomLengthString(64));
        break;
      default:
        break;  // no origin information at all
    }
    // Two of the four values do nothing, leaving rounds where the message arrives without an emit
    // or broadcast before it.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        bridge->Emit(w, in.ConsumeRandomLengthString(32), Body{"{}"});
        break;
      case 1:
        bridge->broadcastState();
        break;
      default:
        break;
    }
    std::string message = in.ConsumeRandomLengthString(20000);
    bridge->Receive(w, message, origin);
    CheckScripts(w);
  }
  // A broadcast may leave scripts in windows other than the round's own, so all of them are
  // checked at the end.
  for (auto& w : windows) CheckScripts(w);
  return 0;
}
