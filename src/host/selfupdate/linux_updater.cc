#include "host/selfupdate/linux_updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.h"

namespace cvl::host::selfupdate {
namespace {

std::int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

std::string_view ThisPlatform() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-unknown";
#endif
}

LinuxUpdater::LinuxUpdater(SelfUpdateOptions options, Clock& clock)
    : o_(std::move(options)), clock_(clock) {}

LinuxUpdater::~LinuxUpdater() = default;

Status LinuxUpdater::Available() {
  if (!o_.program_path) return Error("不知道程序在哪，不能自我更新");
  auto program = o_.program_path();
  if (!program.ok()) return program.error();
  std::string folder = fs::FolderOf(*program);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Error("程序目录 " + folder + " 不可写（多半由系统的软件包管理安装），不能自我更新");
  }
  return Ok();
}

Result<std::optional<Version>> LinuxUpdater::ReadFloor() const {
  if (o_.floor_file.empty()) return std::optional<Version>();
  auto text = fs::ReadFile(o_.floor_file);
  if (!text.ok()) {
    if (text.error().sys_errno() == ENOENT) return std::optional<Version>();
    return text.error();
  }
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  auto version = ParseVersion(v);
  if (!version.ok()) return Error("已装最高版本的记录坏了：" + o_.floor_file);
  return std::optional<Version>(*version);
}

Status LinuxUpdater::Init(UpdaterConfig config) {
  MutexLock l(mu_);
  if (initialised_) return Error("更新服务已经初始化过");
  CVL_TRY_STATUS(CheckPublicKey(config.public_key_pem));
  auto current = ParseVersion(config.current_version);
  if (!current.ok()) return Error("当前版本号格式不对");
  auto url = CheckUrl(config.manifest_url);
  if (!url.ok()) return Error("更新清单的网址格式不对");
  CVL_TRY_STATUS(CheckScheme(*url, o_.limits.allow_loopback_http));
  if (config.app_id.empty()) return Error("没有程序标识");
  // The running version is installed: raise the floor to it.
  auto floor = CVL_TRY(ReadFloor());
  if (!o_.floor_file.empty() && (!floor || *floor < *current)) {
    CVL_TRY_STATUS(fs::MkdirAll(fs::FolderOf(o_.floor_file), 0700));
    CVL_TRY_STATUS(fs::WriteFileAtomically(o_.floor_file, ToString(*current) + "\n"));
  }
  current_ = *current;
  manifest_url_ = std::move(*url);
  config_ = std::move(config);
  initialised_ = true;
  return Ok();
}

Result<Version> LinuxUpdater::installedLocked() {
  auto floor = CVL_TRY(ReadFloor());
  return floor ? std::max(*floor, current_) : current_;
}

Result<std::optional<Release>> LinuxUpdater::Check(Duration deadline) {
  CheckedUrl manifest_url;
  std::string key;
  std::string app_id;
  {
    MutexLock l(mu_);
    if (!initialised_) return Error("更新服务还没初始化");
    if (restarting_) return Error("正在换新版");
    manifest_url = manifest_url_;
    key = config_.public_key_pem;
    app_id = config_.app_id;
  }
  FetchLimits limits = o_.limits;
  limits.deadline = std::min(deadline, o_.limits.deadline);
  std::string body;
  const std::string too_big = "更新清单超过 64 KiB";
  CVL_TRY_STATUS(Fetch(
      manifest_url, manifest_url.origin, limits, clock_,
      [&body](std::string_view chunk) {
        if (body.size() + chunk.size() > kManifestCap) return false;
        body.append(chunk);
        return true;
      },
      &too_big));
  Statement s = CVL_TRY(OpenManifest(body, key));
  if (s.app_id != app_id) return Error("更新声明属于别的程序");
  if (s.platform != o_.platform) return Error("更新声明是别的平台的");
  // A stale statement may hide a newer release: that is "cannot tell", never "current".
  if (s.expires <= UnixSeconds(clock_.Now())) return Error("更新清单已过期");
  if (s.url.origin != manifest_url.origin) return Error("新版的下载地址不在更新源上");
  CVL_TRY_STATUS(CheckScheme(s.url, o_.limits.allow_loopback_http));

  MutexLock l(mu_);
  Version installed = CVL_TRY(installedLocked());
  if (s.version == current_) {
    found_.reset();
    return std::optional<Release>();
  }
  if (s.version <= installed) {
    found_.reset();
    return Error("更新清单给的版本 " + ToString(s.version) + " 不比已装过的 " +
                 ToString(installed) + " 新");
  }
  Release release{ToString(s.version)};
  found_ = std::move(s);
  return std::optional<Release>(std::move(release));
}

Status LinuxUpdater::DownloadAndInstall(Duration deadline) {
  Statement s;
  UpdaterConfig config;
  std::string origin;
  {
    MutexLock l(mu_);
    if (!initialised_) return Error("更新服务还没初始化");
    if (restarting_) return Error("正在换新版");
    if (!found_) return Error("还没查到新版");
    Version installed = CVL_TRY(installedLocked());
    if (found_->version <= installed) return Error("这个版本不比已装过的新");
    s = *found_;
    config = config_;
    origin = manifest_url_.origin;
    dropStagedLocked();
  }
  auto staged = download(s, config, std::min(deadline, o_.limits.deadline));
  if (!staged.ok()) return staged.error();
  MutexLock l(mu_);
  dropStagedLocked();
  staged_ = std::move(*staged);
  return Ok();
}

Result<StagedProgram> LinuxUpdater::download(const Statement& s, const UpdaterConfig& config,
                                             Duration deadline) {
  if (!o_.program_path) return Error("不知道程序在哪");
  std::string program = CVL_TRY(o_.program_path());
  struct stat prog {};
  if (::stat(program.c_str(), &prog) != 0) return fs::SysError("看程序文件", program, errno);

  std::string folder = fs::FolderOf(program) + "/" + std::string(kUpdateStagingPrefix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return fs::SysError("建暂存目录", folder, errno);
  StagedProgram staged;
  staged.folder = folder;
  staged.file = folder + "/program";
  staged.size = s.size;
  staged.sha256 = s.sha256;
  int fd = ::open(staged.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) {
    int err = errno;
    RemoveFolder(folder);
    return fs::SysError("建暂存文件", staged.file, err);
  }
  auto fail = [&](Error e) -> Result<StagedProgram> {
    ::close(fd);
    RemoveFolder(folder);
    return e;
  };

  std::int64_t written = 0;
  std::int64_t reported = -1;  // in thousandths of the size
  std::string refused = "新版比声明的大";
  const MonoTime started = clock_.Monotonic();
  FetchLimits limits = o_.limits;
  limits.deadline = deadline;
  Status fetched = Fetch(
      s.url, s.url.origin, limits, clock_,
      [&](std::string_view chunk) {
        if (written + static_cast<std::int64_t>(chunk.size()) > s.size) return false;
        if (Status w = fs::WriteAll(fd, chunk, staged.file); !w.ok()) {
          refused = w.error().text();
          return false;
        }
        written += static_cast<std::int64_t>(chunk.size());
        std::int64_t step = written * 1000 / s.size;
        if (step != reported && config.on_progress) {
          reported = step;
          double seconds = std::chrono::duration<double>(clock_.Monotonic() - started).count();
          config.on_progress({written, s.size,
                              seconds > 0 ? static_cast<double>(written) / seconds : 0,
                              s.url.origin});
        }
        return true;
      },
      &refused);
  if (!fetched.ok()) return fail(fetched.error());
  if (written != s.size) {
    return fail(Error("新版没下完整：" + std::to_string(written) + " / " + std::to_string(s.size) +
                      " 字节"));
  }
  if (config.on_verifying) config.on_verifying();
  // The bytes checked are those of this open file, never a file found again by name.
  if (::fsync(fd) != 0) return fail(fs::SysError("写暂存文件", staged.file, errno));
  auto hash = HashOpenFile(fd, s.size);
  if (!hash.ok()) return fail(hash.error());
  if (*hash != s.sha256) return fail(Error("新版的摘要与签名声明的不符"));
  if (::fchmod(fd, (prog.st_mode & 0777) | S_IRWXU) != 0 || ::fsync(fd) != 0) {
    return fail(fs::SysError("设暂存文件权限", staged.file, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs::SysError("看暂存文件", staged.file, errno));
  staged.dev = st.st_dev;
  staged.ino = st.st_ino;
  ::close(fd);
  return staged;
}

void LinuxUpdater::dropStagedLocked() {
  if (staged_) RemoveFolder(staged_->folder);
  staged_.reset();
}

Status LinuxUpdater::Restart() {
  StagedProgram staged;
  {
    MutexLock l(mu_);
    if (restarting_) return Error("正在换新版");
    if (!staged_) return Error("没有下好的新版");
    staged = *staged_;
  }
  if (Status intact = CheckStaged(staged); !intact.ok()) {
    MutexLock l(mu_);
    dropStagedLocked();
    return intact.error();
  }
  if (!o_.program_path) return Error("不知道程序在哪");
  std::string program = CVL_TRY(o_.program_path());
  SwapRequest request{program, staged, o_.swap_ready_timeout, o_.old_exit_timeout};
  auto pid = StartSwap(request, clock_);
  if (!pid.ok()) return pid.error();
  {
    MutexLock l(mu_);
    restarting_ = true;
    staged_.reset();  // the swap process's now
  }
  if (o_.end_application) o_.end_application();
  return Ok();
}

}  // namespace cvl::host::selfupdate
