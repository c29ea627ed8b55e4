#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

#include <cerrno>

namespace cvl::logfile {

using fs::MkdirAll;
using fs::SysError;

Result<std::shared_ptr<File>> File::New(const std::string& folder, std::int64_t rotate_bytes) {
  CVL_TRY_STATUS(MkdirAll(folder, 0700));
  return std::shared_ptr<File>(
      new File(folder + "/shell.log", folder + "/shell.1.log", rotate_bytes));
}

Written File::Write(std::string_view record) {
  MutexLock l(mu_);
  struct stat st;
  // An empty shell.log is not worth a generation: moving it would only wipe the
  // older records when a single record is larger than the limit.
  if (::stat(current_.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<std::int64_t>(record.size()) > rotate_bytes_) {
    if (::rename(current_.c_str(), previous_.c_str()) != 0) {
      return {0, SysError("rename", current_ + " " + previous_, errno)};
    }
  }
  int fd = ::open(current_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {0, SysError("open", current_, errno)};

  Written out;
  out.status = fs::WriteAll(fd, record, current_, &out.bytes);
  if (::close(fd) != 0 && out.status.ok()) out.status = SysError("close", current_, errno);
  return out;
}

}  // namespace cvl::logfile
