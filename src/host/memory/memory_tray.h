#pragma once
// The tray icon in memory: tests read the tooltip, click the icon, and take the
// desktop's tray away or bring it back.
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "host/tray_icon.h"

namespace cvl::host::memory {

class MemoryTray final : public TrayIcon {
 public:
  // Clicks and changes of availability are told on tasks of `tasks`.
  explicit MemoryTray(Executor& tasks) : tasks_(tasks) {}

  Status Available() override;
  Status Show(TrayIconOptions options) override;
  Status SetTooltip(std::string_view text) override;
  Result<std::uint64_t> SetMenu(std::vector<TrayMenuEntry> entries) override;
  void Remove() override;

  // --- scripting ---
  // The desktop's tray goes away (a reason) or comes back (empty). A shown icon is
  // kept and told of the change, as a desktop's icon is.
  void SetUnavailable(std::string reason);
  bool IsShown();
  std::string Tooltip();
  // How many times the tooltip the tray shows changed since Show.
  int TooltipChanges();
  // The user clicks the icon; false when no icon is shown or no tray shows it.
  bool Click(TrayClick click);
  // The desktop's own menu of the icon: what it shows, its revision, the desktop
  // about to draw it (false as Click), and a choice in it at `index` of the entries
  // of `revision` (the current one when absent).
  std::vector<TrayMenuEntry> MenuEntries();
  std::uint64_t MenuRevision();
  bool OpenDesktopMenu();
  bool ChooseInDesktopMenu(std::size_t index, std::optional<std::uint64_t> revision = {});

 private:
  Executor& tasks_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;
  bool ever_shown_ GUARDED_BY(mu_) = false;
  std::string tooltip_ GUARDED_BY(mu_);
  int tooltip_changes_ GUARDED_BY(mu_) = 0;
  std::function<void(const TrayClick&)> on_click_ GUARDED_BY(mu_);
  std::function<void(bool)> on_available_ GUARDED_BY(mu_);
  std::function<void()> on_menu_opening_ GUARDED_BY(mu_);
  std::function<void(std::uint64_t, std::size_t)> on_menu_chosen_ GUARDED_BY(mu_);
  std::vector<TrayMenuEntry> menu_ GUARDED_BY(mu_);
  std::uint64_t menu_revision_ GUARDED_BY(mu_) = 0;
};

}  // namespace cvl::host::memory
