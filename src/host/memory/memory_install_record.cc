/*
 * Keeps one optional install record under a mutex and scripts failures with a separate error text
 * for each operation. While its text is non-empty, a call returns it and leaves the record, the
 * write count and the path list as they were. Set and Current bypass these texts, so a test can
 * arrange or inspect the record while Read or Write fails.
 */
#include "host/memory/memory_install_record.h"

namespace cvl::host::memory {

Result<std::optional<InstalledRecord>> MemoryInstallRecord::Read() {
  MutexLock l(mu_);
  if (!read_error_.empty()) return Error(read_error_);
  return record_;
}

Status MemoryInstallRecord::Write(const InstalledRecord& record) {
  MutexLock l(mu_);
  if (!write_error_.empty()) return Error(write_error_);
  // Write can only replace a record, so Set must have put one there first; a refused write isn't
  // counted, and neither is Set.
  if (!record_) return Error("没有安装记录可写");
  record_ = record;
  ++writes_;
  return Ok();
}

Status MemoryInstallRecord::RefreshIcons(const std::string& program_path) {
  MutexLock l(mu_);
  if (!refresh_error_.empty()) return Error(refresh_error_);
  refreshed_.push_back(program_path);
  return Ok();
}

void MemoryInstallRecord::Set(std::optional<InstalledRecord> record) {
  MutexLock l(mu_);
  record_ = std::move(record);
}

std::optional<InstalledRecord> MemoryInstallRecord::Current() {
  MutexLock l(mu_);
  return record_;
}

void MemoryInstallRecord::FailRead(std::string error) {
  MutexLock l(mu_);
  read_error_ = std::move(error);
}

void MemoryInstallRecord::FailWrite(std::string error) {
  MutexLock l(mu_);
  write_error_ = std::move(error);
}

void MemoryInstallRecord::FailRefresh(std::string error) {
  MutexLock l(mu_);
  refresh_error_ = std::move(error);
}

int MemoryInstallRecord::writes() {
  MutexLock l(mu_);
  return writes_;
}

std::vector<std::string> MemoryInstallRecord::refreshed() {
  MutexLock l(mu_);
  return refreshed_;
}

}  // namespace cvl::host::memory
