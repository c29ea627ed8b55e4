#include "host/memory/memory_tray.h"

namespace cvl::host::memory {

Status MemoryTray::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

Status MemoryTray::Show(TrayIconOptions options) {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  if (ever_shown_) return Error("托盘图标已经放过了");
  ever_shown_ = shown_ = true;
  tooltip_ = std::move(options.tooltip);
  on_click_ = std::move(options.on_click);
  return Ok();
}

Status MemoryTray::SetTooltip(std::string_view text) {
  MutexLock l(mu_);
  if (!shown_) return Error("托盘图标不在");
  tooltip_.assign(text);
  return Ok();
}

void MemoryTray::Remove() {
  MutexLock l(mu_);
  shown_ = false;
}

void MemoryTray::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}

bool MemoryTray::IsShown() {
  MutexLock l(mu_);
  return shown_;
}

std::string MemoryTray::Tooltip() {
  MutexLock l(mu_);
  return tooltip_;
}

bool MemoryTray::Click(TrayClick click) {
  std::function<void(const TrayClick&)> f;
  {
    MutexLock l(mu_);
    if (!shown_) return false;
    f = on_click_;
  }
  if (f) tasks_.Post([f, click] { f(click); });
  return true;
}

}  // namespace cvl::host::memory
