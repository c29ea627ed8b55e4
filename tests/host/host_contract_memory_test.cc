// The host contract on the in-memory host.
#include <map>

#include "base/clock.h"
#include "host/contract/host_contract.h"
#include "host/memory/memory_host.h"
#include "host/resolve_url.h"

namespace cvl::host::contract {
namespace {

// Prefix that tells the suite's marks from other scripts: Mark("one") gives "mark:one", and
// Collect strips it back to "one".
constexpr std::string_view kMark = "mark:";

class MemoryDriver final : public HostDriver {
 public:
  Application& Make(AppOptions o) override {
    app_ = std::make_unique<memory::MemoryApplication>(std::move(o), tasks_);
    return *app_;
  }
  Application& app() override { return *app_; }
  // Tests `done` before each round, so a condition that already holds turns nothing; the last
  // check counts what round 100 did.
  bool Until(const std::function<bool()>& done) override {
    // Nothing here waits on another thread: what is queued runs now, or never.
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      app_->DrainUi();
      tasks_.Drain();
    }
    return done();
  }
  void PageArrives(Window& w) override {
    auto& m = static_cast<memory::MemoryWindow&>(w);
    // Must come before documents_ changes, or scripts run in the old page would be recorded under
    // the new page's address.
    Collect(m);
    m.CommitPage(m.Url());
    documents_[m.name()] = ResolveUrl(m.Url());
    // Sent last, so scripts released by the ready message are collected later, under the address
    // just stored.
    m.PostFromPage(std::string(kRuntimeReady));
  }
  std::string Mark(const std::string& label) override { return std::string(kMark) + label; }
  std::vector<std::pair<std::string, std::string>> Marks(Window& w) override {
    Collect(static_cast<memory::MemoryWindow&>(w));
    return marks_[w.name()];
  }
  void Reset() override { app_.reset(); }

 private:
  // What ran so far ran in the document shown so far.
  void Collect(memory::MemoryWindow& m) {
    // Marks accumulate across calls, so this relies on each script being handed over once; scripts
    // without the prefix are dropped.
    for (auto& s : m.TakeScripts()) {
      if (s.rfind(kMark, 0) == 0) {
        marks_[m.name()].emplace_back(s.substr(kMark.size()), documents_[m.name()]);
      }
    }
  }
  // Declared before app_, so it is destroyed after the application that was given it.
  ManualExecutor tasks_;
  std::unique_ptr<memory::MemoryApplication> app_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> marks_;
};

std::unique_ptr<HostDriver> MakeMemoryDriver() {
  return std::make_unique<MemoryDriver>();
}

INSTANTIATE_TEST_SUITE_P(Memory, HostContract, ::testing::Values(&MakeMemoryDriver));

}  // namespace
}  // namespace cvl::host::contract
