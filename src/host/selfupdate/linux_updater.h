#pragma once
// The self-update of a Linux build: a signed release statement at a Linux path of the
// start origin, the program downloaded with the limits of fetch.h into a staging
// folder beside the program, verified from the open file, and swapped in by the swap
// process (swap.h). A persisted floor keeps it from ever installing a version that is
// not newer than the highest one installed.
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/selfupdate/fetch.h"
#include "host/selfupdate/statement.h"
#include "host/selfupdate/swap.h"
#include "host/updater.h"

namespace cvl::host::selfupdate {

// "linux-" and the machine, as the release statement names platforms.
std::string_view ThisPlatform();

struct SelfUpdateOptions {
  // The running program's file, links resolved.
  std::function<Result<std::string>()> program_path;
  // What a successful Restart does once the swap process is ready: end the application.
  std::function<void()> end_application;
  // The floor: a file holding the highest version installed. Empty: kept in memory only.
  std::string floor_file;
  // Versions that died at start after a swap and are never installed again. Empty: none.
  std::string refused_file;
  // What the swap process handed to this program (TakeHandOver).
  SwapHandOver hand_over;
  Logger* log = nullptr;  // may be null
  std::string platform = std::string(ThisPlatform());
  FetchLimits limits;  // the deadline is each call's, at most limits.deadline
  Duration swap_ready_timeout = 30s;
  Duration old_exit_timeout = 30s;
  Duration hello_timeout = 60s;
};

class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(SelfUpdateOptions options, Clock& clock);
  ~LinuxUpdater() override;

  Status Available() override;
  bool IsSystemManaged() override;
  Status Init(UpdaterConfig config) override;
  Result<std::optional<Release>> Check(Duration deadline) override;
  Status DownloadAndInstall(Duration deadline) override;
  Status Restart() override;
  bool HasStaged() override;
  Status Confirm() override;
  std::optional<SwapFallback> FellBack() override;

  // The highest version installed as the floor file says, for the tests.
  Result<std::optional<Version>> ReadFloor() const;

 private:
  // The version that a release must exceed: the running one or the floor.
  Result<Version> installedLocked() REQUIRES(mu_);
  // The floor, a corrupt file set aside and read as none.
  Result<std::optional<Version>> floorLocked() REQUIRES(mu_);
  bool isRefused(const Version& v);
  Status confirmLocked() REQUIRES(mu_);
  Result<StagedProgram> download(const Statement& s, const UpdaterConfig& config,
                                 Duration deadline);
  void dropStagedLocked() REQUIRES(mu_);

  const SelfUpdateOptions o_;
  Clock& clock_;
  Mutex mu_;
  bool initialised_ GUARDED_BY(mu_) = false;
  UpdaterConfig config_ GUARDED_BY(mu_);
  Version current_ GUARDED_BY(mu_);
  CheckedUrl manifest_url_ GUARDED_BY(mu_);
  std::optional<Statement> found_ GUARDED_BY(mu_);       // by the last check
  std::optional<StagedProgram> staged_ GUARDED_BY(mu_);  // verified, waiting for Restart
  std::string staged_version_ GUARDED_BY(mu_);
  bool restarting_ GUARDED_BY(mu_) = false;
  bool said_hello_ GUARDED_BY(mu_) = false;
  SwapHandOver hand_over_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::selfupdate
