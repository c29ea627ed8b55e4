/*
 * Plays a desktop tray icon from memory. Show keeps the program's callbacks, the scripting calls
 * change or read the state under mu_, and whatever the program must hear of is posted to tasks_.
 * SetMenu, SetTooltip, Click and the menu calls need an icon that is shown, so Show comes first
 * and Remove ends it for good. Callbacks are copied under the lock and posted after it is let go,
 * so one that calls back into the tray does not find mu_ held.
 */
#include "host/memory/memory_tray.h"

namespace cvl::host::memory {

Status MemoryTray::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

Status MemoryTray::Show(TrayIconOptions options) {
  MutexLock l(mu_);
  if (ever_shown_) return Error("托盘图标已经放过了");
  // ever_shown_ outlives Remove, so a second Show fails even after the icon is gone.
  ever_shown_ = shown_ = true;
  tooltip_ = std::move(options.tooltip);
  on_click_ = std::move(options.on_click);
  on_available_ = std::move(options.on_available);
  on_menu_opening_ = std::move(options.on_menu_opening);
  on_menu_chosen_ = std::move(options.on_menu_chosen);
  return Ok();
}

Result<std::uint64_t> MemoryTray::SetMenu(std::vector<TrayMenuEntry> entries) {
  MutexLock l(mu_);
  if (!shown_) return Error("托盘图标不在");
  // Equal entries keep the revision: a first non-empty menu gives 1, the same again still 1, a
  // different one 2.
  if (entries != menu_) {
    menu_ = std::move(entries);
    ++menu_revision_;
  }
  return menu_revision_;
}

Status MemoryTray::SetTooltip(std::string_view text) {
  MutexLock l(mu_);
  if (!shown_) return Error("托盘图标不在");
  if (tooltip_ == text) return Ok();
  tooltip_.assign(text);
  ++tooltip_changes_;
  return Ok();
}

void MemoryTray::Remove() {
  MutexLock l(mu_);
  shown_ = false;
}

void MemoryTray::SetUnavailable(std::string reason) {
  std::function<void(bool)> f;
  bool available = false;
  {
    MutexLock l(mu_);
    // Going from one reason to another, or from empty to empty, is no change of availability: only
    // the text is replaced and nobody is told.
    if (unavailable_.empty() == reason.empty()) {
      unavailable_ = std::move(reason);
      return;
    }
    unavailable_ = std::move(reason);
    available = unavailable_.empty();
    if (shown_) f = on_available_;
  }
  if (f) tasks_.Post([f, available] { f(available); });
}

bool MemoryTray::IsShown() {
  MutexLock l(mu_);
  return shown_;
}

std::string MemoryTray::Tooltip() {
  MutexLock l(mu_);
  return tooltip_;
}

int MemoryTray::TooltipChanges() {
  MutexLock l(mu_);
  return tooltip_changes_;
}

bool MemoryTray::Click(TrayClick click) {
  std::function<void(const TrayClick&)> f;
  {
    MutexLock l(mu_);
    if (!shown_ || !unavailable_.empty()) return false;
    f = on_click_;
  }
  if (f) tasks_.Post([f, click] { f(click); });
  return true;
}

std::vector<TrayMenuEntry> MemoryTray::MenuEntries() {
  MutexLock l(mu_);
  return menu_;
}

std::uint64_t MemoryTray::MenuRevision() {
  MutexLock l(mu_);
  return menu_revision_;
}

bool MemoryTray::OpenDesktopMenu() {
  std::function<void()> f;
  {
    MutexLock l(mu_);
    if (!shown_ || !unavailable_.empty()) return false;
    f = on_menu_opening_;
  }
  if (f) tasks_.Post(f);
  return true;
}

bool MemoryTray::ChooseInDesktopMenu(std::size_t index, std::optional<std::uint64_t> revision) {
  std::function<void(std::uint64_t, std::size_t)> f;
  std::uint64_t r = 0;
  {
    MutexLock l(mu_);
    if (!shown_ || !unavailable_.empty() || index >= menu_.size()) return false;
    f = on_menu_chosen_;
    // A given revision is passed on unchecked, so a test can choose from a menu since replaced;
    // `index` is still held against the current entries.
    r = revision.value_or(menu_revision_);
  }
  if (f) tasks_.Post([f, r, index] { f(r, index); });
  return true;
}

}  // namespace cvl::host::memory
