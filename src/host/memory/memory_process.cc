/*
 * Answers questions about the program's path and records start requests without launching
 * anything; each of the two can be made to fail by its own error text.
 */
#include "host/memory/memory_process.h"

namespace cvl::host::memory {

Result<std::string> MemoryProcess::ProgramPath() {
  MutexLock l(mu_);
  if (!path_error_.empty()) return Error(path_error_);
  return path_;
}

Result<std::int64_t> MemoryProcess::Start(const ProcessStart& start) {
  MutexLock l(mu_);
  if (!start_error_.empty()) return Error(start_error_);
  started_.push_back(start);
  // Numbers run 5000, 5001 and so on; a failed start returns earlier, so it uses up no number and
  // leaves no entry.
  return next_pid_++;
}

void MemoryProcess::SetProgramPath(std::string path) {
  MutexLock l(mu_);
  path_ = std::move(path);
}
void MemoryProcess::FailProgramPath(std::string error) {
  MutexLock l(mu_);
  path_error_ = std::move(error);
}
void MemoryProcess::FailStart(std::string error) {
  MutexLock l(mu_);
  start_error_ = std::move(error);
}
std::vector<ProcessStart> MemoryProcess::Started() {
  MutexLock l(mu_);
  return started_;
}

}  // namespace cvl::host::memory
