/*
 * Answers the updater's calls from a script and records how they were made. The Set methods and
 * FailInit store the answers, which stay in force until replaced, and the counters and deadlines_
 * let a test see what was asked. Check, DownloadAndInstall and Restart fail until Init has stored
 * a config. mu_ guards the script and the records, and is not held while the program's callbacks
 * run.
 */
#include "host/memory/memory_updater.h"

namespace cvl::host::memory {

Status MemoryUpdater::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

Status MemoryUpdater::Init(UpdaterConfig config) {
  MutexLock l(mu_);
  // Being unavailable wins over a scripted Init error. Either leaves config_ empty, so Init can be
  // tried again once the script allows it.
  if (!unavailable_.empty()) return Error(unavailable_);
  if (!init_error_.empty()) return Error(init_error_);
  if (config_) return Error("更新器已经初始化过了");
  config_ = std::move(config);
  return Ok();
}

Result<std::optional<Release>> MemoryUpdater::Check(Duration deadline) {
  MutexLock l(mu_);
  if (!config_) return Error("更新器还没初始化");
  // Counted only past the Init check: a call refused there leaves neither a count nor a deadline.
  ++checks_;
  deadlines_.push_back(deadline);
  return check_;
}

Status MemoryUpdater::DownloadAndInstall(Duration deadline) {
  std::vector<UpdateProgress> progress;
  std::function<void(const UpdateProgress&)> on_progress;
  std::function<void()> on_verifying;
  Status outcome = Ok();
  {
    MutexLock l(mu_);
    if (!config_) return Error("更新器还没初始化");
    ++downloads_;
    deadlines_.push_back(deadline);
    // Script and callbacks are copied together, so a callback that calls SetDownload changes the
    // next download, not this one.
    progress = progress_;
    on_progress = config_->on_progress;
    on_verifying = config_->on_verifying;
    outcome = download_;
  }
  // Events come on the caller's thread, in order, before the call returns.
  for (const auto& p : progress) {
    if (on_progress) on_progress(p);
  }
  // A scripted failure skips verifying, though its progress has been reported.
  if (outcome.ok() && on_verifying) on_verifying();
  return outcome;
}

Status MemoryUpdater::Restart() {
  {
    MutexLock l(mu_);
    if (!config_) return Error("更新器还没初始化");
    ++restarts_;
    // A scripted failure still counts as a restart, but the application is not ended.
    if (!restart_.ok()) return restart_;
  }
  if (end_application_) end_application_();
  return Ok();
}

void MemoryUpdater::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}
void MemoryUpdater::FailInit(std::string error) {
  MutexLock l(mu_);
  init_error_ = std::move(error);
}
void MemoryUpdater::SetCheck(Result<std::optional<Release>> answer) {
  MutexLock l(mu_);
  check_ = std::move(answer);
}
void MemoryUpdater::SetDownload(std::vector<UpdateProgress> progress, Status outcome) {
  MutexLock l(mu_);
  progress_ = std::move(progress);
  download_ = std::move(outcome);
}
void MemoryUpdater::SetRestart(Status outcome) {
  MutexLock l(mu_);
  restart_ = std::move(outcome);
}
std::optional<UpdaterConfig> MemoryUpdater::Config() {
  MutexLock l(mu_);
  return config_;
}
int MemoryUpdater::Checks() {
  MutexLock l(mu_);
  return checks_;
}
int MemoryUpdater::Downloads() {
  MutexLock l(mu_);
  return downloads_;
}
int MemoryUpdater::Restarts() {
  MutexLock l(mu_);
  return restarts_;
}
std::vector<Duration> MemoryUpdater::Deadlines() {
  MutexLock l(mu_);
  return deadlines_;
}

}  // namespace cvl::host::memory
