/*
 * Keeps one autostart entry in memory instead of in a desktop's start-up list. Enable fills the
 * entry and Disable empties it, while a separate flag holds the user's own switch, so IsEnabled is
 * true only when both agree. The scripting setters plant failures that CheckLocked hands to later
 * calls.
 */
#include "host/memory/memory_autostart.h"

namespace cvl::host::memory {

bool MemoryAutostart::IsValidId(std::string_view id) {
  // Size counts bytes: 200 pass, 201 fail. Non-ASCII letters fail the loop below.
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status MemoryAutostart::CheckLocked() {
  if (!unavailable_.empty()) return Error(unavailable_);
  if (!error_.empty()) return Error(error_);
  return Ok();
}

Status MemoryAutostart::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

Result<bool> MemoryAutostart::IsEnabled() {
  MutexLock l(mu_);
  CVL_TRY_STATUS(CheckLocked());
  return entry_.has_value() && !user_disabled_;
}

Status MemoryAutostart::Enable(std::string_view id, const std::vector<std::string>& args) {
  MutexLock l(mu_);
  CVL_TRY_STATUS(CheckLocked());
  if (!IsValidId(id)) return Error("自启的名字不能用：" + std::string(id));
  entry_ = Entry{std::string(id), args};
  // Enabling lifts the user's switch-off too; Disable leaves that flag as it was.
  user_disabled_ = false;
  return Ok();
}

Status MemoryAutostart::Disable() {
  MutexLock l(mu_);
  CVL_TRY_STATUS(CheckLocked());
  entry_.reset();
  return Ok();
}

void MemoryAutostart::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}

void MemoryAutostart::FailWith(std::string error) {
  MutexLock l(mu_);
  error_ = std::move(error);
}

void MemoryAutostart::SetUserDisabled(bool off) {
  MutexLock l(mu_);
  user_disabled_ = off;
}

std::optional<MemoryAutostart::Entry> MemoryAutostart::Current() {
  MutexLock l(mu_);
  return entry_;
}

}  // namespace cvl::host::memory
