#pragma once
// The updater in memory: tests script what each call answers and which progress a
// download reports.
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/updater.h"

namespace cvl::host::memory {

class MemoryUpdater final : public Updater {
 public:
  // `end_application` is what a successful Restart does after the swap process is up.
  explicit MemoryUpdater(std::function<void()> end_application)
      : end_application_(std::move(end_application)) {}

  Status Available() override;
  Status Init(UpdaterConfig config) override;
  Result<std::optional<Release>> Check(Duration deadline) override;
  Status DownloadAndInstall(Duration deadline) override;
  Status Restart() override;

  // --- scripting ---
  void SetUnavailable(std::string reason);  // empty: available again
  void FailInit(std::string error);
  // What the next checks answer (default: no release).
  void SetCheck(Result<std::optional<Release>> answer);
  // What the next downloads report, then answer (default: no progress, success).
  void SetDownload(std::vector<UpdateProgress> progress, Status outcome);
  void SetRestart(Status outcome);  // default: success
  std::optional<UpdaterConfig> Config();
  int Checks();
  int Downloads();
  int Restarts();
  std::vector<Duration> Deadlines();  // of every Check and DownloadAndInstall, in order

 private:
  const std::function<void()> end_application_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  std::string init_error_ GUARDED_BY(mu_);
  std::optional<UpdaterConfig> config_ GUARDED_BY(mu_);
  Result<std::optional<Release>> check_ GUARDED_BY(mu_) = std::optional<Release>();
  std::vector<UpdateProgress> progress_ GUARDED_BY(mu_);
  Status download_ GUARDED_BY(mu_) = Ok();
  Status restart_ GUARDED_BY(mu_) = Ok();
  int checks_ GUARDED_BY(mu_) = 0;
  int downloads_ GUARDED_BY(mu_) = 0;
  int restarts_ GUARDED_BY(mu_) = 0;
  std::vector<Duration> deadlines_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::memory
