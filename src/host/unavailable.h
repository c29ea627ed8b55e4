/*
 * Each class keeps one text from its construction and gives it back as the error of its overridden
 * calls that return a Status or Result. Overrides with no room for an error do nothing, or answer
 * false. The classes share no state, and arguments such as callbacks are dropped, so nothing here
 * ever calls back into the program.
 */
#pragma once
// Desktop services that this desktop lacks: every call answers the reason, and the
// lock state is never locked. A host offers these where it has no backend.
#include <string>
#include <utility>

#include "host/services.h"

namespace cvl::host {

class UnavailableTray final : public TrayIcon {
 public:
  explicit UnavailableTray(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  Status Show(TrayIconOptions) override { return Error(reason_); }
  Status SetTooltip(std::string_view) override { return Error(reason_); }
  Result<std::uint64_t> SetMenu(std::vector<TrayMenuEntry>) override { return Error(reason_); }
  void Remove() override {}

 private:
  // Never written after construction, so Available() can be asked on any thread without a lock, as
  // TrayIcon demands.
  const std::string reason_;
};

class UnavailableNotifications final : public Notifications {
 public:
  explicit UnavailableNotifications(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  // Dropping the handler loses nothing: Send always fails, so there is no notification to click.
  void OnClick(std::function<void(const NotificationClick&)>) override {}
  Status Send(const Notification&) override { return Error(reason_); }

 private:
  const std::string reason_;
};

class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  Status Register(std::string_view, std::function<void(const ShortcutPress&)>) override {
    return Error(reason_);
  }
  Status Unregister(std::string_view) override { return Error(reason_); }

 private:
  const std::string reason_;
};

class UnavailableAutostart final : public Autostart {
 public:
  explicit UnavailableAutostart(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  // An error rather than false, so that "cannot be known" is not taken for "switched off".
  Result<bool> IsEnabled() override { return Error(reason_); }
  Status Enable(std::string_view, const std::vector<std::string>&) override {
    return Error(reason_);
  }
  Status Disable() override { return Error(reason_); }

 private:
  const std::string reason_;
};

// IsSystemManaged keeps the base's false, so callers see updates that cannot work here, not
// updates left to a package manager.
class UnavailableUpdater final : public Updater {
 public:
  explicit UnavailableUpdater(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  Status Init(UpdaterConfig) override { return Error(reason_); }
  // Must not be an empty optional: that would say the running version is current.
  Result<std::optional<Release>> Check(Duration) override { return Error(reason_); }
  Status DownloadAndInstall(Duration) override { return Error(reason_); }
  Status Restart() override { return Error(reason_); }

 private:
  const std::string reason_;
};

class UnavailableLockState final : public LockState {
 public:
  explicit UnavailableLockState(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  // A bool cannot carry the reason; a caller that must tell "unlocked" from "unknown" has to ask
  // Available().
  bool IsLocked() override { return false; }
  // IsLocked's answer is constant, so there is never a change to report.
  void OnChange(std::function<void()>) override {}

 private:
  const std::string reason_;
};

class UnavailableInstallRecord final : public InstallRecord {
 public:
  explicit UnavailableInstallRecord(std::string reason) : reason_(std::move(reason)) {}
  Status Available() override { return Error(reason_); }
  // The error stays distinct from an empty optional, which would count as a successful read.
  Result<std::optional<InstalledRecord>> Read() override { return Error(reason_); }
  Status Write(const InstalledRecord&) override { return Error(reason_); }
  Status RefreshIcons(const std::string&) override { return Error(reason_); }

 private:
  const std::string reason_;
};

}  // namespace cvl::host
