#pragma once
// The tray icon in memory: tests read the tooltip and click the icon.
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "host/tray_icon.h"

namespace cvl::host::memory {

class MemoryTray final : public TrayIcon {
 public:
  // Clicks run on tasks of `tasks`.
  explicit MemoryTray(Executor& tasks) : tasks_(tasks) {}

  Status Available() override;
  Status Show(TrayIconOptions options) override;
  Status SetTooltip(std::string_view text) override;
  void Remove() override;

  // --- scripting ---
  void SetUnavailable(std::string reason);  // empty: available again
  bool IsShown();
  std::string Tooltip();
  // The user clicks the icon; false when no icon is shown.
  bool Click(TrayClick click);

 private:
  Executor& tasks_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;
  bool ever_shown_ GUARDED_BY(mu_) = false;
  std::string tooltip_ GUARDED_BY(mu_);
  std::function<void(const TrayClick&)> on_click_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::memory
