// The host contract on the desktop host, with real pages on a virtual display.
#include <map>

#include "gtk/host_fixture.h"
#include "host/contract/host_contract.h"

namespace cvl::host::contract {
namespace {

using gtk::testing::LoopExecutor;
using gtk::testing::Pump;
using gtk::testing::PumpFor;

// Mark puts this in front of each label it posts, and the message handler in Make drops text that
// does not begin with it.
constexpr std::string_view kMark = "mark:";

class GtkDriver final : public HostDriver {
 public:
  Application& Make(AppOptions o) override {
    o.name = "corvella-contract";
    o.assets = [](const AssetRequest&) -> AssetResponse {
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><title>page</title>"};
    };
    o.on_message = [this](const std::shared_ptr<Window>& w, std::string text,
                          std::optional<OriginInfo> origin) {
      // The prefix is cut off before storing: "mark:ready" is kept as "ready", paired with the
      // origin's source, under the window's name. A message without an origin is dropped because
      // there would be no source to pair it with.
      if (text.rfind(kMark, 0) != 0 || !origin) return;
      marks_[w->name()].emplace_back(text.substr(kMark.size()), origin->source);
    };
    auto made = gtk::NewApplication(std::move(o), executor_, clock_);
    EXPECT_TRUE(made.ok()) << made.error().text();
    app_ = std::move(*made);
    return *app_;
  }
  Application& app() override { return *app_; }
  bool Until(const std::function<bool()>& done) override { return Pump(done); }
  void PageArrives(Window&) override {}  // real pages load and announce themselves
  std::string Mark(const std::string& label) override {
    // The label goes into a single-quoted script string unescaped, so it must hold no quote or
    // backslash.
    return "cvlHost.postMessage('" + std::string(kMark) + label + "')";
  }
  std::vector<std::pair<std::string, std::string>> Marks(Window& w) override {
    return marks_[w.name()];
  }
  void Reset() override {
    // The application goes first; the loop then turns for 50 ms so that work its end left queued
    // runs here.
    app_.reset();
    PumpFor(50);
  }

 private:
  LoopExecutor executor_;
  ManualClock clock_;
  std::unique_ptr<Application> app_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> marks_;
};

std::unique_ptr<HostDriver> MakeGtkDriver() {
  // Done before the driver exists, so the folders are set by the time Make creates an application.
  gtk::testing::UsePrivateFolders();
  return std::make_unique<GtkDriver>();
}

INSTANTIATE_TEST_SUITE_P(Gtk, HostContract, ::testing::Values(&MakeGtkDriver));

}  // namespace
}  // namespace cvl::host::contract
