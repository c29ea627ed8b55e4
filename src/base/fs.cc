#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace cvl::fs {

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  return Error::FromErrno(std::move(text), err);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != "/") CVL_TRY_STATUS(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, err);
  }
  return Ok();
}

}  // namespace cvl::fs
