#pragma once
// The one system-wide shortcut that summons the quick entry: registered with the
// desktop, replaced when the user picks another, withdrawn while the account has no
// personal space, and published as "off", "registered", "conflict" or "unavailable" so
// the settings page can say when another program holds the combination, or when this
// desktop lets no program take one (the person then binds "--quick" in the desktop's
// own keyboard settings).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "bridge/status.h"
#include "host/global_shortcuts.h"
#include "settings/hotkey.h"

namespace cvl::hotkey {

inline constexpr std::string_view kHotkeyTaken = "这组键被占用";
// Logged when the desktop lets no program take a system-wide shortcut (a Wayland
// session without the desktop's shortcut portal): the person binds the shell's
// "--quick" in the desktop's keyboard settings instead.
inline constexpr std::string_view kHotkeyUnavailableLog =
    "这个桌面不让程序登记全局快捷键，请在系统键盘设置里把快捷键绑到 corvella-desktop --quick";

// The desktop's accelerator for a parsed shortcut: "Ctrl", "Alt", "Shift", "Super" in
// that order, then the key.
std::string Accelerator(const settings::Hotkey& h);

class HotkeyManager {
 public:
  // `onPress` gets the key press's desktop time stamp; it runs on a task of its own.
  HotkeyManager(host::GlobalShortcuts& shortcuts, bridge::ShellStatus* status, Logger& log,
                std::function<void(std::uint64_t user_time)> onPress);

  // Makes `text` the active shortcut; the outcome is the state.
  void Register(std::string_view text) EXCLUDES(mu_);
  // The user picked `text`: registered before the old one is withdrawn, so a refusal
  // leaves the old one working and comes back as the failure "这组键被占用".
  Status Replace(std::string_view text) EXCLUDES(mu_);
  void Unregister() EXCLUDES(mu_);

  std::string state() EXCLUDES(mu_);
  std::string accelerator() EXCLUDES(mu_);

 private:
  std::string bind(std::string_view text) REQUIRES(mu_);
  void unbindLocked() REQUIRES(mu_);
  void setStateLocked(std::string state) REQUIRES(mu_);

  host::GlobalShortcuts& shortcuts_;
  bridge::ShellStatus* const status_;
  Logger& log_;
  const std::function<void(std::uint64_t)> onPress_;
  // Held across the desktop's calls (which wait for the UI thread) and the
  // publication: never taken on the UI thread. Ordered before the status's lock.
  Mutex mu_;
  std::string accelerator_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_) = "off";
};

}  // namespace cvl::hotkey
