#pragma once
// The shell's own state as pages see it: composed with the settings and the autostart
// switch into per-window snapshots, and published at most once per 100 ms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "bridge/bridge.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace cvl::bridge {

struct BallState {
  std::string side = "right";
  bool is_edge_hidden = false;
  std::string mode;  // left out when empty
  bool operator==(const BallState&) const = default;
};

struct UpdateState {
  std::string phase = "idle";
  std::string version;                   // left out when empty
  std::optional<std::int64_t> progress;  // left out when absent
  std::string message;                   // left out when empty
  // Counts the changes of the update state, so that whoever receives copies by
  // different ways can tell the newer one. Never sent to pages.
  std::uint64_t generation = 0;
  // The program was installed by the system's package manager, which brings its new
  // versions: the shell looks for none. Left out when false.
  bool is_system_managed = false;
  bool operator==(const UpdateState&) const = default;
};

// What only the publisher holds.
struct Status {
  std::string hotkey_status = "off";
  BallState ball;
  UpdateState update;
};

struct SnapshotSettings {
  bool is_ball_visible = true;
  bool is_edge_autohide = true;
  std::string hotkey;
  std::string close_main_action;
  bool has_seen_first_run_tip = false;
  bool is_autostart = false;
};

struct Snapshot {
  std::string shell_version;
  std::string window;  // the receiving window's kind, empty for the listener's copy
  std::string launch;
  std::string computer_name;
  SnapshotSettings settings;
  std::string hotkey_status;
  BallState ball;
  UpdateState update;
};

void WriteSnapshotSettings(json::Writer& w, const SnapshotSettings& s);
void WriteUpdateState(json::Writer& w, const UpdateState& u);
Body ToBody(const Snapshot& s);

class ShellStatus final : public SnapshotSource {
 public:
  using AutostartReader = std::function<Result<bool>()>;
  using HostnameReader = std::function<Result<std::string>()>;

  // `hostname` defaults to the operating system's host name.
  ShellStatus(settings::SettingsStore* store, bool is_autostart_launch,
              const std::optional<settings::Relaunch>& relaunch, AutostartReader is_autostart,
              Clock& clock, Logger* log, HostnameReader hostname = nullptr);
  ~ShellStatus();
  ShellStatus(const ShellStatus&) = delete;
  ShellStatus& operator=(const ShellStatus&) = delete;

  bridge::Snapshot SnapshotFor(std::string_view window_kind) EXCLUDES(mu_);
  // Applies `change` (may be empty) under the lock and schedules one publication.
  void Publish(const std::function<void(Status&)>& change = nullptr) EXCLUDES(mu_);
  void SetOnPublish(std::function<void(const bridge::Snapshot&)> listener) EXCLUDES(mu_);
  // Ends publishing: waits for a publication in progress (unless called from inside
  // it), and later Publish calls only record their change. Its owner calls this before
  // it takes down the bridge or what the listener uses.
  void Stop() EXCLUDES(mu_);

  const std::string& launch() const { return launch_; }
  const std::string& computerName() const { return computerName_; }

  // SnapshotSource
  Body Snapshot(std::string_view window_kind) override { return ToBody(SnapshotFor(window_kind)); }
  void AttachBridge(Bridge* bridge) override EXCLUDES(mu_);

 private:
  void publishNow() EXCLUDES(mu_);

  settings::SettingsStore* const store_;
  AutostartReader isAutostart_;
  Logger* const log_;
  std::string launch_;
  std::string computerName_;
  Timer timer_;

  Mutex mu_;
  Bridge* bridge_ GUARDED_BY(mu_) = nullptr;
  Status status_ GUARDED_BY(mu_);
  bool isQueued_ GUARDED_BY(mu_) = false;
  bool isStopped_ GUARDED_BY(mu_) = false;
  std::function<void(const bridge::Snapshot&)> onPublish_ GUARDED_BY(mu_);
};

}  // namespace cvl::bridge
