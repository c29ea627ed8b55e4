#pragma once
// The install record in memory: absent until a test puts one there.
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/install_record.h"

namespace cvl::host::memory {

class MemoryInstallRecord final : public InstallRecord {
 public:
  Status Available() override { return Ok(); }
  Result<std::optional<InstalledRecord>> Read() override;
  Status Write(const InstalledRecord& record) override;
  Status RefreshIcons(const std::string& program_path) override;

  // --- scripting ---
  void Set(std::optional<InstalledRecord> record);
  std::optional<InstalledRecord> Current();
  void FailRead(std::string error);     // empty clears
  void FailWrite(std::string error);    // empty clears
  void FailRefresh(std::string error);  // empty clears
  int writes();
  std::vector<std::string> refreshed();  // the paths, in order

 private:
  Mutex mu_;
  std::optional<InstalledRecord> record_ GUARDED_BY(mu_);
  std::string read_error_ GUARDED_BY(mu_);
  std::string write_error_ GUARDED_BY(mu_);
  std::string refresh_error_ GUARDED_BY(mu_);
  int writes_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> refreshed_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::memory
