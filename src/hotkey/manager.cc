/*
 * Keeps one global shortcut bound and publishes its state. state_ and accelerator_ change together
 * under mu_; bind registers a shortcut and returns the resulting state without storing it, so its
 * callers decide what to keep. Register drops the old shortcut before binding the new one, whereas
 * Replace binds first and keeps the old one when the new one is refused.
 */
#include "hotkey/manager.h"

#include "bridge/protocol/message.h"

namespace cvl::hotkey {

// The order of modifiers is fixed, so Ctrl, Shift and K give "Ctrl+Shift+K". unbindLocked relies
// on getting the same string here that bind registered.
std::string Accelerator(const settings::Hotkey& h) {
  std::string out;
  if (h.ctrl) out += "Ctrl+";
  if (h.alt) out += "Alt+";
  if (h.shift) out += "Shift+";
  if (h.win) out += "Super+";
  return out + h.key;
}

HotkeyManager::HotkeyManager(host::GlobalShortcuts& shortcuts, bridge::ShellStatus* status,
                             Logger& log, std::function<void(std::uint64_t)> onPress)
    : shortcuts_(shortcuts), status_(status), log_(log), onPress_(std::move(onPress)) {}

std::string HotkeyManager::state() {
  MutexLock l(mu_);
  return state_;
}

std::string HotkeyManager::accelerator() {
  MutexLock l(mu_);
  return accelerator_;
}

void HotkeyManager::Register(std::string_view text) {
  MutexLock l(mu_);
  // Only a bound shortcut is skipped; after "conflict" or "unavailable" the same text is tried
  // again.
  if (state_ == "registered" && accelerator_ == text) return;
  unbindLocked();
  accelerator_ = std::string(text);
  setStateLocked(bind(text));
}

Status HotkeyManager::Replace(std::string_view text) {
  MutexLock l(mu_);
  // Nothing to bind now (no shortcut wanted, or a desktop that lets no program take
  // one): the text is remembered, and the settings keep it for the next Register.
  if (state_ == "off" || state_ == "unavailable") {
    accelerator_ = std::string(text);
    return Ok();
  }
  if (state_ == "registered" && accelerator_ == text) return Ok();
  // The old shortcut is still bound here, and a failure returns with state_ and accelerator_
  // untouched.
  if (bind(text) != "registered") {
    return bridge::protocol::MakeFailure(bridge::protocol::kCodeFailed, std::string(kHotkeyTaken));
  }
  // Must come before accelerator_ changes, since it unregisters the shortcut named there.
  unbindLocked();
  accelerator_ = std::string(text);
  setStateLocked("registered");
  return Ok();
}

void HotkeyManager::Unregister() {
  MutexLock l(mu_);
  unbindLocked();
  setStateLocked("off");
}

std::string HotkeyManager::bind(std::string_view text) {
  auto parsed = settings::ParseHotkey(text);
  if (!parsed.ok()) {
    log_.Error("设置里的快捷键写法不对，没有登记", {{"hotkey", text}, {"error", parsed.error()}});
    return "conflict";
  }
  // Asked at every bind: whether the desktop offers shortcuts is known only once its
  // services have answered, which may be after the manager was made.
  if (Status available = shortcuts_.Available(); !available.ok()) {
    log_.Warn(std::string(kHotkeyUnavailableLog), {{"hotkey", text}, {"error", available.error()}});
    return "unavailable";
  }
  Status registered =
      shortcuts_.Register(Accelerator(*parsed), [press = onPress_](const host::ShortcutPress& p) {
        if (press) press(p.user_time);
      });
  if (!registered.ok()) {
    log_.Warn("全局快捷键登记失败，多半被别的程序占着",
              {{"hotkey", text}, {"error", registered.error()}});
    return "conflict";
  }
  return "registered";
}

// Leaves state_ as it is, so callers must set the new state afterwards. A failed removal is logged
// and does not stop them.
void HotkeyManager::unbindLocked() {
  if (state_ != "registered") return;
  auto parsed = settings::ParseHotkey(accelerator_);
  Status removed =
      parsed.ok() ? shortcuts_.Unregister(Accelerator(*parsed)) : Status(parsed.error());
  if (!removed.ok()) {
    log_.Warn("撤快捷键失败", {{"hotkey", accelerator_}, {"error", removed.error()}});
  }
}

void HotkeyManager::setStateLocked(std::string state) {
  state_ = state;
  if (status_ != nullptr) {
    // Called with mu_ held, so states are handed over in the order in which they changed.
    status_->Publish([state = std::move(state)](bridge::Status& s) { s.hotkey_status = state; });
  }
}

}  // namespace cvl::hotkey
