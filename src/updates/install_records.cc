#include "updates/install_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.h"

namespace cvl::updates {

void recordInstalledApp(host::InstallRecord& record, const profile::BuildProfile& profile,
                        std::string_view version, Logger& log) {
  auto current = record.Read();
  if (!current.ok()) {
    log.Warn("打不开卸载项，系统里显示的版本与程序名没改", {{"error", current.error()}});
    return;
  }
  if (!current->has_value()) return;
  host::InstalledRecord want{profile.display_name, std::string(version)};
  const host::InstalledRecord& have = **current;
  std::string differs;
  if (have.display_name != want.display_name) differs = "DisplayName";
  if (have.version != want.version)
    differs += differs.empty() ? "DisplayVersion" : ",DisplayVersion";
  if (differs.empty()) return;
  // Both values live in one record that is written in one step.
  Status written = record.Write(want);
  if (!written.ok()) log.Warn("改卸载项失败", {{"value", differs}, {"error", written.error()}});
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Removes the entry `name` of the open folder `parent`: a folder with everything in
// it, anything else (a file, a symbolic link) by unlinking it. Opening with
// O_NOFOLLOW and working relative to open folders keeps every step inside `parent`,
// even when someone swaps a folder for a link meanwhile.
Status removeTreeAt(int parent, const std::string& name, const std::string& shown, int depth) {
  if (depth > 64) return Error("清更新暂存：目录太深：" + shown);
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return fs::SysError("stat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fs::SysError("unlink", shown, errno);
    }
    return Ok();
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fs::SysError("open", shown, errno);
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    int err = errno;
    close(fd);
    return fs::SysError("opendir", shown, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Status first = Ok();
  for (const auto& n : names) {
    Status s = removeTreeAt(dirfd(dir.get()), n, shown + "/" + n, depth + 1);
    if (!s.ok() && first.ok()) first = s;
  }
  dir.reset();
  if (!first.ok()) return first;
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fs::SysError("rmdir", shown, errno);
  }
  return Ok();
}

}  // namespace

void removeStaleStagingIn(const std::string& folder, Logger& log) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log.Warn("找不到程序目录，上次的更新暂存没清",
             {{"error", fs::SysError("open", folder, errno)}});
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    int err = errno;
    close(fd);
    log.Warn("找不到程序目录，上次的更新暂存没清",
             {{"error", fs::SysError("opendir", folder, err)}});
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kStagingPrefix)) continue;
    // Still holding the previous program: the version swapped in has not said hello
    // yet, and the swap may still need it to go back. Removed once it has.
    struct stat st {};
    std::string previous = std::string(n) + "/" + std::string(kStagingPrevious);
    if (fstatat(dirfd(dir.get()), previous.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    stale.emplace_back(n);
  }
  for (const auto& n : stale) {
    std::string shown = folder + "/" + n;
    Status removed = removeTreeAt(dirfd(dir.get()), n, shown, 0);
    if (!removed.ok()) {
      log.Warn("清上次的更新暂存失败", {{"dir", shown}, {"error", removed.error()}});
    }
  }
}

void removeStaleStaging(host::Process& process, Logger& log) {
  auto self = process.ProgramPath();
  if (!self.ok()) {
    log.Warn("找不到程序目录，上次的更新暂存没清", {{"error", self.error()}});
    return;
  }
  removeStaleStagingIn(fs::FolderOf(*self), log);
}

}  // namespace cvl::updates
