/*
 * Wraps POSIX file calls so that a failure comes back with the operation, the path and the error
 * number. An atomic write chains the helpers: it creates a temporary file beside the target,
 * fills, flushes and closes it, and only then renames it, so the target's name never leads to
 * half-written data.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace cvl::fs {

namespace {

// One generator per thread needs no lock. Numbers may repeat; CreateTemp copes with a clash.
std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct TempFile {
  int fd = -1;
  std::string path;
};

// A fresh file `prefix<digits>.tmp` in `dir`, created exclusively with `mode`.
Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix, mode_t mode) {
  // Starts as EEXIST to enter the loop. Only a name clash tries another number; any other error
  // ends the search at once.
  int err = EEXIST;
  std::string name;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    name = dir + "/" + prefix + std::to_string(RandomNumber() % 10000000000ULL) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile{fd, name};
    err = errno;
  }
  return SysError("open", name, err);
}

// Fills the temporary file, flushes it to disk and closes it; the first failure counts.
Status FillAndClose(TempFile& tmp, std::string_view data) {
  Status st = WriteAll(tmp.fd, data, tmp.path);
  // Without this flush before the rename, a crash could leave the new name on missing data.
  if (st.ok() && ::fsync(tmp.fd) != 0) st = SysError("sync", tmp.path, errno);
  // Closes even after a failed write, so the descriptor never leaks, and saves errno before
  // another call can change it.
  int closed = ::close(tmp.fd);
  int close_err = errno;
  tmp.fd = -1;
  if (st.ok() && closed != 0) st = SysError("close", tmp.path, close_err);
  return st;
}

}  // namespace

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
  // A bare name or a folder directly under the root has no parent to create. "/a/b/c" recurses to
  // "/a/b" and then "/a", where it stops.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != "/") CVL_TRY_STATUS(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created the folder since the first stat. A trailing slash also ends
    // here: "a/b/" has the parent "a/b", which the recursion has just made.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, err);
  }
  return Ok();
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& path, std::size_t* written) {
  std::size_t done = 0;
  Status st = Ok();
  while (done < data.size()) {
    // A short write moves done forward and the loop sends the rest: 10 bytes may go as 4 and then
    // 6. An interrupted call wrote nothing, so it repeats from the same offset.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = SysError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return st;
}

Status WriteFileAtomically(const std::string& path, std::string_view data,
                           const AtomicWriteOptions& options, WriteStep* failed_at) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const std::string dir = FolderOf(path);
  std::string prefix = options.temp_prefix;
  if (prefix.empty()) {
    std::string base = BaseName(path);
    // "dir/state.v2.json" gives "state-" and "dir/.env" gives just "-"; a name without a dot is
    // used whole.
    prefix = base.substr(0, base.find('.')) + "-";
  }
  auto tmp = CreateTemp(dir, prefix, options.mode);
  if (!tmp.ok()) {
    if (failed_at != nullptr) *failed_at = WriteStep::CreateTemp;
    return tmp.error();
  }
  Status st = FillAndClose(*tmp, data);
  if (st.ok() && ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    st = SysError("rename", tmp->path + " " + path, errno);
  }
  if (!st.ok()) {
    ::unlink(tmp->path.c_str());
    // Covers write, sync, close and rename failures alike; the status text tells them apart.
    if (failed_at != nullptr) *failed_at = WriteStep::Write;
    return st;
  }
  // The rename is only durable once the folder's entry is on disk. The new file is
  // already in place, so a failure here is not the caller's to handle.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace cvl::fs
