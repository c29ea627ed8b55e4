#pragma once
// Extra windows: a site page asks for another site path in a window of its own. Each
// is a plain page window at the default bounds that really closes when the user closes
// it; the shell keeps each page's reported state so that an update waits for unsaved
// work.
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "bridge/protocol/commands.h"
#include "host/host.h"
#include "windows/focus.h"
#include "windows/frame.h"

namespace cvl::windows {

struct ExtraWindowsDeps {
  host::Application* app = nullptr;
  bridge::Bridge* bridge = nullptr;
  FocusTracker* focus = nullptr;  // the page-window registry; may be null
  Logger* log = nullptr;
  std::string startOrigin;
  std::string displayName;  // every window's title until its page sets one
};

class ExtraWindows : public std::enable_shared_from_this<ExtraWindows> {
 public:
  static std::shared_ptr<ExtraWindows> New(ExtraWindowsDeps deps);

  ExtraWindows(const ExtraWindows&) = delete;
  ExtraWindows& operator=(const ExtraWindows&) = delete;

  // Opens start origin + `path` in a new window named "extra-N" (N counts every window
  // ever opened in this run) and focuses it. Answers the name.
  Result<std::string> Open(std::string_view path) EXCLUDES(mu_);
  // Unknown names (a window already closed) are ignored.
  void SetTitle(std::string_view name, std::string_view title) EXCLUDES(mu_);
  void RecordPageState(std::string_view name, const bridge::protocol::PageStateArgs& state)
      EXCLUDES(mu_);
  bool HasUnsaved() EXCLUDES(mu_);
  // Shows and focuses one window whose page holds unsaved work, if there is one.
  void ShowUnsaved() EXCLUDES(mu_);
  // Asks every page to report its state again.
  void Probe() EXCLUDES(mu_);
  // Every page probed has reported its state since (or its window closed).
  bool AreProbesAnswered() EXCLUDES(mu_);
  void SetTheme(std::string_view theme) EXCLUDES(mu_);
  // The names of the open windows.
  std::vector<std::string> Names() EXCLUDES(mu_);

 private:
  explicit ExtraWindows(ExtraWindowsDeps deps) : deps_(std::move(deps)) {}
  std::shared_ptr<host::Window> firstUnsaved() EXCLUDES(mu_);
  std::vector<std::shared_ptr<host::Window>> openWindows() EXCLUDES(mu_);
  void onClosing(const std::string& name) EXCLUDES(mu_);

  const ExtraWindowsDeps deps_;
  Mutex mu_;
  std::int64_t opened_ GUARDED_BY(mu_) = 0;
  std::string theme_ GUARDED_BY(mu_);
  struct entry {
    std::shared_ptr<host::Window> window;
    std::shared_ptr<pageFrame> frame;
  };
  std::map<std::string, entry> windows_ GUARDED_BY(mu_);
  std::map<std::string, bridge::protocol::PageStateArgs> pageStates_ GUARDED_BY(mu_);
  std::set<std::string> probeAwaited_ GUARDED_BY(mu_);  // probed, not answered yet
};

}  // namespace cvl::windows
