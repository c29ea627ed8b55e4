#pragma once
// Process facts in memory: a program path of the test's choosing and a record of the
// processes started.
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/process.h"

namespace cvl::host::memory {

class MemoryProcess final : public Process {
 public:
  static constexpr std::string_view kProgram = "/opt/corvella/corvella-desktop";

  Result<std::string> ProgramPath() override;
  Result<std::int64_t> Start(const ProcessStart& start) override;

  // --- scripting ---
  void SetProgramPath(std::string path);
  void FailProgramPath(std::string error);  // empty clears
  void FailStart(std::string error);        // empty clears
  std::vector<ProcessStart> Started();

 private:
  Mutex mu_;
  std::string path_ GUARDED_BY(mu_){kProgram};
  std::string path_error_ GUARDED_BY(mu_);
  std::string start_error_ GUARDED_BY(mu_);
  std::vector<ProcessStart> started_ GUARDED_BY(mu_);
  std::int64_t next_pid_ GUARDED_BY(mu_) = 5000;
};

}  // namespace cvl::host::memory
