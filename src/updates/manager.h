#pragma once
// The shell updates itself. The manager decides when to look for a new version,
// drives the host's updater through check, download and verification, publishes every
// step as the `update` member of the shell state, and decides when the verified new
// version may replace the running one: when the user asks ("foreground"), when the
// user is away and nothing would be lost ("background"), or on quit ("quit"). Before
// the swap it writes a relaunch intent into the settings, so that the next process
// knows how to come up.
//
// Lock order: the manager before the shell status (a change is published under the
// manager's lock; the status only records it and sends later from its own timer).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "bridge/status.h"
#include "host/updater.h"
#include "profile/profile.h"
#include "settings/store.h"
#include "updates/ports.h"

namespace cvl::updates {

inline constexpr Duration kFirstCheckAfter = std::chrono::seconds(60);
inline constexpr Duration kCheckEvery = std::chrono::hours(6);
inline constexpr Duration kCheckDeadline = std::chrono::seconds(30);
// CheckNow starts no check within this time of the last one's start.
inline constexpr Duration kCheckNowEvery = std::chrono::seconds(60);
inline constexpr Duration kDownloadDeadline = std::chrono::hours(1);
// How long pages get to report unsaved input after "page.probe".
inline constexpr Duration kProbeWait = std::chrono::seconds(1);
// How often the manager looks whether every probed page has answered.
inline constexpr Duration kProbePoll = std::chrono::milliseconds(20);
// Away at least this long before a ready update goes in by itself.
inline constexpr Duration kAwayBeforeInstall = std::chrono::seconds(600);

inline constexpr std::string_view kMsgCheckFailed = "检查更新没成功，稍后会再试";
inline constexpr std::string_view kMsgDownloadFailed =
    "新版没有下载完整或没通过校验，已删掉，旧版照用";
inline constexpr std::string_view kMsgSwapping = "正在换新版";
inline constexpr std::string_view kMsgStartFailed = "自动更新没能启动，这次运行不查新版";
inline constexpr std::string_view kMsgSystemManaged = "新版由系统的软件包管理送来";
inline constexpr std::string_view kMsgKeptOld = "新版没能正常启动，已换回旧版";
inline constexpr std::string_view kMsgNotSwapped = "这次没换上新版，旧版照用，稍后会再试";
// The state's message after the version swapped in died before it said hello.
std::string FellBackMessage(std::string_view version);

// Whether a version named by the updater may be shown and logged: one to four dot-
// separated numbers of at most nine digits each, nothing else. What comes from the
// network passes this before it reaches a log line, a tooltip or a dialog.
bool IsWellFormedVersion(std::string_view version);
// Compares two well-formed versions number by number (missing numbers count as 0):
// negative, zero or positive.
int CompareVersions(std::string_view a, std::string_view b);

struct UpdateManagerDeps {
  host::Updater* updater = nullptr;
  const profile::BuildProfile* profile = nullptr;
  bridge::ShellStatus* status = nullptr;
  settings::SettingsStore* store = nullptr;
  std::shared_ptr<InstallWindows> windows;
  // How long the user has been away.
  std::function<Result<Duration>()> idleFor;
  // Ends the application on the host's UI thread.
  std::function<void()> endApplication;
  Clock* clock = nullptr;
  Executor* tasks = nullptr;  // checks, downloads and installs run here
  Logger* log = nullptr;
  std::string version = std::string(profile::kShellVersion);
};

class UpdateManager final : public UpdatesPort, public std::enable_shared_from_this<UpdateManager> {
 public:
  static std::shared_ptr<UpdateManager> New(UpdateManagerDeps deps);
  ~UpdateManager() override;
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Sets the updater up and starts the schedule. The caller has cleared stale staging
  // and refreshed the install record just before.
  Status Start() override;
  Result<bridge::UpdateState> CheckNow() override EXCLUDES(mu_);
  Status InstallNow(std::string_view intent) override EXCLUDES(mu_);
  void ApplyWhenIdle() override;
  void MainPageSaidHello() override EXCLUDES(mu_);

  bridge::UpdateState State() EXCLUDES(mu_);

 private:
  explicit UpdateManager(UpdateManagerDeps deps);

  // Runs `change` on the state under the lock; when it reports a change, the new state
  // is published.
  void update(const std::function<bool(bridge::UpdateState&)>& change) EXCLUDES(mu_);
  void publishLocked() REQUIRES(mu_);
  void set(bridge::UpdateState next) EXCLUDES(mu_);
  std::string phase() EXCLUDES(mu_);
  void begin() EXCLUDES(mu_);
  void run();
  void finish(std::string phase, std::string version, std::string message) EXCLUDES(mu_);
  void installReady(std::string intent);
  void awaitProbes(std::string intent, MonoTime deadline);
  void decide(const std::string& intent);
  void restart(const std::string& intent);
  void showUnsaved();
  void onProgress(const host::UpdateProgress& p);
  void onVerifying();
  void scheduleCheck(Duration delay);

  const UpdateManagerDeps deps_;
  Logger& log_;
  Timer schedule_;

  Mutex mu_;
  bridge::UpdateState state_ GUARDED_BY(mu_);
  bool isInstallRequested_ GUARDED_BY(mu_) = false;
  // Start failed: no check runs this run, and an install asked for is refused.
  bool isOff_ GUARDED_BY(mu_) = false;
  bool saidHello_ GUARDED_BY(mu_) = false;
  std::optional<MonoTime> lastCheck_ GUARDED_BY(mu_);  // when the last check began
};

}  // namespace cvl::updates
