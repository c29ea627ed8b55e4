/*
 * Replaces the running program with a newer release named by a manifest. Init checks the
 * configuration, Check fetches the manifest and keeps an acceptable statement in found_,
 * DownloadAndInstall turns that into a verified file in staged_, and Restart hands the file to a
 * swap process and ends the application. Confirm, called by a version that runs, says hello,
 * raises the floor and clears away old staging folders. The floor file keeps the highest version
 * confirmed and the refused file one that died at start; Check consults both. mu_ guards the state
 * between these steps and is released during downloads and while the swap is started.
 */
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

// Best effort: a folder that cannot be removed is left behind without an error.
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
    : o_(std::move(options)), clock_(clock) {
  MutexLock l(mu_);
  hand_over_ = o_.hand_over;
}

LinuxUpdater::~LinuxUpdater() = default;

// Tries out what an update needs instead of guessing from the path: a folder where files can be
// created, and hard links in it. The probe files are removed before the answer is given.
Status LinuxUpdater::Available() {
  if (!o_.program_path) return Error("不知道程序在哪，不能自我更新");
  auto program = o_.program_path();
  if (!program.ok()) return program.error();
  std::string folder = fs::FolderOf(*program);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Error("程序目录 " + folder + " 不可写（多半由系统的软件包管理安装），不能自我更新");
  }
  // The swap keeps the old program under a second name until the new one runs; where
  // hard links are refused there is no way back, so no swap.
  std::string probe = folder + "/" + std::string(kUpdateStagingPrefix) + "link-XXXXXX";
  // mkstemp writes the chosen name into `probe` itself, and the second name is built from it
  // afterwards.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return fs::SysError("试建文件", folder, errno);
  ::close(fd);
  std::string second = probe + ".2";
  // errno is saved at once, since the unlink calls below may overwrite it.
  int linked = ::link(probe.c_str(), second.c_str()) == 0 ? 0 : errno;
  ::unlink(second.c_str());
  ::unlink(probe.c_str());
  if (linked != 0) {
    return fs::SysError("程序目录不让建硬链接，换版后无路可退，不能自我更新；试建", second, linked);
  }
  return Ok();
}

// True when the program's folder exists but this user may not write to it. A missing folder, or a
// program path that cannot be found, is no sign of a package manager, so both give false.
bool LinuxUpdater::IsSystemManaged() {
  if (!o_.program_path) return false;
  auto program = o_.program_path();
  return program.ok() && ::access(fs::FolderOf(*program).c_str(), W_OK | X_OK) != 0 &&
         errno != ENOENT;
}

// Tells three cases apart: no floor yet (no file configured, or none on disk) is an empty
// optional, an unreadable or malformed file is an error, and anything else is the version. Changes
// nothing on disk; repairs are left to floorLocked.
Result<std::optional<Version>> LinuxUpdater::ReadFloor() const {
  if (o_.floor_file.empty()) return std::optional<Version>();
  auto text = fs::ReadFile(o_.floor_file);
  if (!text.ok()) {
    if (text.error().sys_errno() == ENOENT) return std::optional<Version>();
    return text.error();
  }
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  // The trailing newline that the writers of this file add has to be gone before parsing.
  auto version = ParseVersion(v);
  if (!version.ok()) return Error("已装最高版本的记录坏了：" + o_.floor_file);
  return std::optional<Version>(*version);
}

// ReadFloor that also mends a malformed file. The caller holds mu_ and current_ must be set
// already, because the rebuilt floor is written from it.
Result<std::optional<Version>> LinuxUpdater::floorLocked() {
  auto floor = ReadFloor();
  if (floor.ok() || o_.floor_file.empty()) return floor;
  // ReadFloor gives an error for both an unreadable and a malformed file. Reading once more
  // separates them: if the text can be read, it was the parsing that failed.
  auto text = fs::ReadFile(o_.floor_file);
  if (!text.ok()) return floor.error();  // unreadable, not corrupt: nothing to rebuild
  // Corrupt: kept aside for a look, and rebuilt from the running version, which is
  // installed whatever the file said.
  std::string aside = o_.floor_file + ".bad";
  // The rename replaces an older ".bad" file, so only the latest broken record is kept.
  if (::rename(o_.floor_file.c_str(), aside.c_str()) != 0) {
    return fs::SysError("挪开坏了的已装最高版本记录", o_.floor_file, errno);
  }
  if (o_.log != nullptr) {
    o_.log->Warn("已装最高版本的记录坏了，已挪开，按当前版本重建",
                 {{"path", aside}, {"version", ToString(current_)}});
  }
  CVL_TRY_STATUS(fs::WriteFileAtomically(o_.floor_file, ToString(current_) + "\n"));
  return std::optional<Version>(current_);
}

// Compares for equality only, so a release newer than the refused one is still offered. A missing,
// unreadable or malformed record refuses nothing, which keeps a damaged file from blocking
// updates.
bool LinuxUpdater::isRefused(const Version& v) {
  if (o_.refused_file.empty()) return false;
  auto text = fs::ReadFile(o_.refused_file);
  if (!text.ok()) return false;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto refused = ParseVersion(t);
  return refused.ok() && *refused == v;
}

// Checks everything before initialised_ is set, so a failed Init can be called again with a better
// configuration. A floor that can be neither read nor rebuilt fails it as well.
Status LinuxUpdater::Init(UpdaterConfig config) {
  MutexLock l(mu_);
  if (initialised_) return Error("更新服务已经初始化过");
  CVL_TRY_STATUS(CheckKeys(config.keys));
  auto current = ParseVersion(config.current_version);
  if (!current.ok()) return Error("当前版本号格式不对");
  auto url = CheckUrl(config.manifest_url);
  if (!url.ok()) return Error("更新清单的网址格式不对");
  CVL_TRY_STATUS(CheckScheme(*url, o_.limits.allow_loopback_http));
  if (config.app_id.empty()) return Error("没有程序标识");
  // Set ahead of the other fields because floorLocked may have to write it to the floor file.
  current_ = *current;
  // The floor rises only when a version has said hello (Confirm); here it is only read.
  CVL_TRY_STATUS(floorLocked());
  // A version that died at start is not offered again; a newer one is.
  const std::string& from = hand_over_.fell_back_from;
  // Only a new version that ended by itself, with an exit code or a signal, counts as dead.
  // Falling back for another reason leaves that version on offer.
  bool died = hand_over_.fell_back_reason.starts_with("exit=") ||
              hand_over_.fell_back_reason.starts_with("signal=");
  if (died && !o_.refused_file.empty()) {
    // Failing to keep the record is logged but does not fail Init: the running version can still
    // update. The file holds one version, so a later refusal replaces an earlier one.
    Status kept = fs::MkdirAll(fs::FolderOf(o_.refused_file), 0700);
    if (kept.ok()) kept = fs::WriteFileAtomically(o_.refused_file, from + "\n");
    if (!kept.ok() && o_.log != nullptr) {
      o_.log->Warn("没能记下起不来的新版，下次还会装它",
                   {{"version", from}, {"error", kept.error()}});
    }
  }
  manifest_url_ = std::move(*url);
  config_ = std::move(config);
  initialised_ = true;
  return Ok();
}

// The floor can be above the running version, for instance after an older program was put back:
// running 1.2.0 with floor 1.3.0 gives 1.3.0. Without a floor it is the running version. The
// caller holds mu_.
Result<Version> LinuxUpdater::installedLocked() {
  auto floor = CVL_TRY(floorLocked());
  return floor ? std::max(*floor, current_) : current_;
}

// Copies what it needs under mu_, fetches and judges the manifest without the lock, then takes it
// again to compare versions and set found_. An empty optional means the manifest names the running
// version; a manifest that offers something unusable is an error.
Result<std::optional<Release>> LinuxUpdater::Check(Duration deadline) {
  CheckedUrl manifest_url;
  std::vector<UpdateKey> keys;
  std::string app_id;
  {
    MutexLock l(mu_);
    if (!initialised_) return Error("更新服务还没初始化");
    if (restarting_) return Error("正在换新版");
    manifest_url = manifest_url_;
    keys = config_.keys;
    app_id = config_.app_id;
  }
  FetchLimits limits = o_.limits;
  // The caller can shorten the configured deadline but not extend it: 10 minutes against an hour
  // gives 10 minutes, two hours gives one.
  limits.deadline = std::min(deadline, o_.limits.deadline);
  std::string body;
  const std::string too_big = "更新清单超过 64 KiB";
  CVL_TRY_STATUS(Fetch(
      manifest_url, manifest_url.origin, limits, clock_,
      [&body](std::string_view chunk) {
        // Tested before appending, so `body` never grows past the cap however much the server
        // sends.
        if (body.size() + chunk.size() > kManifestCap) return false;
        body.append(chunk);
        return true;
      },
      &too_big));
  Statement s = CVL_TRY(OpenManifest(body, keys));
  // OpenManifest is given only the body and the keys, so whether the statement is meant for this
  // program and platform has to be checked here.
  if (s.app_id != app_id) return Error("更新声明属于别的程序");
  if (s.platform != o_.platform) return Error("更新声明是别的平台的");
  // A stale statement may hide a newer release: that is "cannot tell", never "current".
  const std::int64_t now = UnixSeconds(clock_.Now());
  if (s.expires <= now) return Error("更新清单已过期");
  // A statement valid for years could be replayed for years to hide newer releases.
  if (s.expires > now + kMaxStatementLifetimeSeconds) return Error("更新清单的有效期长得不合理");
  // This is what ties the download to the update source: DownloadAndInstall later passes the
  // statement's own origin to Fetch, which would accept any origin it was given.
  if (s.url.origin != manifest_url.origin) return Error("新版的下载地址不在更新源上");
  CVL_TRY_STATUS(CheckScheme(s.url, o_.limits.allow_loopback_http));

  MutexLock l(mu_);
  Version installed = CVL_TRY(installedLocked());
  // Must come before the comparison with `installed`, which would turn "up to date" into an error.
  // With 1.2.0 running and floor 1.3.0, a manifest for 1.2.0 means no update, while one for 1.3.0
  // is an error.
  if (s.version == current_) {
    found_.reset();
    return std::optional<Release>();
  }
  if (s.version <= installed) {
    found_.reset();
    return Error("更新清单给的版本 " + ToString(s.version) + " 不比已装过的 " +
                 ToString(installed) + " 新");
  }
  if (isRefused(s.version)) {
    found_.reset();
    return Error("新版 " + ToString(s.version) + " 上次换上后没能启动，不再装它");
  }
  // The version text is taken before `s` is moved into found_.
  Release release{ToString(s.version)};
  found_ = std::move(s);
  return std::optional<Release>(std::move(release));
}

// Needs a release found by Check. The download runs without mu_, on copies, so a later Check may
// change found_ without touching it. staged_ is set only once the file has been verified.
Status LinuxUpdater::DownloadAndInstall(Duration deadline) {
  Statement s;
  UpdaterConfig config;
  std::string origin;
  {
    MutexLock l(mu_);
    if (!initialised_) return Error("更新服务还没初始化");
    if (restarting_) return Error("正在换新版");
    if (!found_) return Error("还没查到新版");
    // Compared again because Confirm may have raised the floor since Check.
    Version installed = CVL_TRY(installedLocked());
    if (found_->version <= installed) return Error("这个版本不比已装过的新");
    s = *found_;
    config = config_;
    origin = manifest_url_.origin;
    // The earlier staged program goes first, so a failed download leaves nothing for Restart to
    // install.
    dropStagedLocked();
  }
  auto staged = download(s, config, std::min(deadline, o_.limits.deadline));
  if (!staged.ok()) return staged.error();
  MutexLock l(mu_);
  // Another call may have staged a program while this one was downloading; its folder would be
  // left on disk if staged_ were simply overwritten.
  dropStagedLocked();
  staged_ = std::move(*staged);
  staged_version_ = ToString(s.version);
  return Ok();
}

// Writes the new program to a folder of its own and returns it with the facts that identify it.
// Runs without mu_, and the progress callbacks come on the caller's thread. Once the folder
// exists, each failure removes it again.
Result<StagedProgram> LinuxUpdater::download(const Statement& s, const UpdaterConfig& config,
                                             Duration deadline) {
  if (!o_.program_path) return Error("不知道程序在哪");
  std::string program = CVL_TRY(o_.program_path());
  // The running program's mode is carried over to the new file: 0775 becomes 0755, and 0644
  // becomes 0744.
  struct stat prog {};
  if (::stat(program.c_str(), &prog) != 0) return fs::SysError("看程序文件", program, errno);

  // Next to the program, hence on the same file system, where hard links and renames work. The
  // prefix is how confirmLocked finds such folders later.
  std::string folder = fs::FolderOf(program) + "/" + std::string(kUpdateStagingPrefix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return fs::SysError("建暂存目录", folder, errno);
  StagedProgram staged;
  staged.folder = folder;
  staged.file = folder + "/program";
  staged.size = s.size;
  staged.sha256 = s.sha256;
  // O_EXCL and O_NOFOLLOW insist on a new file, not one already there or a link. It is opened for
  // reading too, since the digest is computed through this same descriptor.
  int fd = ::open(staged.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) {
    int err = errno;
    RemoveFolder(folder);
    return fs::SysError("建暂存文件", staged.file, err);
  }
  // The Error is built before the body runs, so errno in an argument is read before close can
  // change it.
  auto fail = [&](Error e) -> Result<StagedProgram> {
    ::close(fd);
    RemoveFolder(folder);
    return e;
  };

  std::int64_t written = 0;
  // Starts at -1 so that step 0 is reported as well.
  std::int64_t reported = -1;  // in thousandths of the size
  std::string refused = "新版比声明的大";
  const MonoTime started = clock_.Monotonic();
  FetchLimits limits = o_.limits;
  limits.deadline = deadline;
  Status fetched = Fetch(
      s.url, s.url.origin, limits, clock_,
      [&](std::string_view chunk) {
        // Refused before writing, so the file never exceeds the declared size. Fetch then answers
        // with `refused`, which holds the size message unless a write error replaced it.
        if (written + static_cast<std::int64_t>(chunk.size()) > s.size) return false;
        if (Status w = fs::WriteAll(fd, chunk, staged.file); !w.ok()) {
          refused = w.error().text();
          return false;
        }
        written += static_cast<std::int64_t>(chunk.size());
        // Limits the callback to one call per thousandth: for 50,000,000 bytes, 120,000 written is
        // step 2, and the next report comes at 150,000.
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
  // A 200 answer can end early without Fetch seeing an error, so the length is checked on its own.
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
  // The old program's read and run bits, never its group's or others' write bits.
  if (::fchmod(fd, (prog.st_mode & 0755) | S_IRWXU) != 0 || ::fsync(fd) != 0) {
    return fail(fs::SysError("设暂存文件权限", staged.file, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs::SysError("看暂存文件", staged.file, errno));
  // Device and inode say which file was verified, even if another is put under the same name
  // later.
  staged.dev = st.st_dev;
  staged.ino = st.st_ino;
  ::close(fd);
  return staged;
}

// Removes the folder along with the record; does nothing when nothing is staged. The caller holds
// mu_.
void LinuxUpdater::dropStagedLocked() {
  if (staged_) RemoveFolder(staged_->folder);
  staged_.reset();
}

// Checks the staged program again, since time may have passed since the download, starts the swap
// process and only then ends the application. If the swap cannot start, the application goes on
// running and an intact staged program stays for another try.
Status LinuxUpdater::Restart() {
  StagedProgram staged;
  std::string version;
  {
    MutexLock l(mu_);
    if (restarting_) return Error("正在换新版");
    if (!staged_) return Error("没有下好的新版");
    staged = *staged_;
    version = staged_version_;
  }
  if (Status intact = CheckStaged(staged); !intact.ok()) {
    MutexLock l(mu_);
    dropStagedLocked();
    return intact.error();
  }
  if (!o_.program_path) return Error("不知道程序在哪");
  std::string program = CVL_TRY(o_.program_path());
  SwapRequest request{program,         version, staged, o_.swap_ready_timeout, o_.old_exit_timeout,
                      o_.hello_timeout};
  auto pid = StartSwap(request, clock_);
  if (!pid.ok()) {
    // A staged program changed in place is refused by the swap: it is dropped, so that
    // the next check may begin, rather than offered again and again.
    if (!StagedIsIntact(staged)) {
      MutexLock l(mu_);
      dropStagedLocked();
    }
    return pid.error();
  }
  {
    MutexLock l(mu_);
    // Set only after the swap has started. From here on Check, DownloadAndInstall and another
    // Restart are refused.
    restarting_ = true;
    // Only the record is dropped: dropStagedLocked would delete the folder the swap process is
    // about to use.
    staged_.reset();  // the swap process's now
  }
  // Called without mu_, so shutdown code may still ask this updater for its state.
  if (o_.end_application) o_.end_application();
  return Ok();
}

}  // namespace cvl::host::selfupdate

namespace cvl::host::selfupdate {

bool LinuxUpdater::HasStaged() {
  MutexLock l(mu_);
  return staged_.has_value();
}

// Empty unless this program was started after a newer version failed.
std::optional<SwapFallback> LinuxUpdater::FellBack() {
  MutexLock l(mu_);
  if (hand_over_.fell_back_from.empty()) return std::nullopt;
  return SwapFallback{hand_over_.fell_back_from, hand_over_.fell_back_reason};
}

Status LinuxUpdater::Confirm() {
  MutexLock l(mu_);
  if (said_hello_) return Ok();
  // Set before SayHello, so hello is said once however often Confirm is called.
  said_hello_ = true;
  SayHello(hand_over_);
  // Before Init the floor is not known yet: Init confirms then.
  if (!initialised_) return Ok();
  return confirmLocked();
}

// A floor that cannot be read or written does not stop the cleaning up; its error is returned at
// the end. The caller holds mu_.
Status LinuxUpdater::confirmLocked() {
  // This version runs: it is the floor now, and the previous one is no longer needed.
  Status result = Ok();
  auto floor = floorLocked();
  if (!floor.ok()) {
    // The floor is only ever raised here: running 1.2.0 with floor 1.3.0 leaves the file as it is.
    result = floor.error();
  } else if (!o_.floor_file.empty() && (!*floor || **floor < current_)) {
    Status made = fs::MkdirAll(fs::FolderOf(o_.floor_file), 0700);
    if (made.ok()) made = fs::WriteFileAtomically(o_.floor_file, ToString(current_) + "\n");
    if (!made.ok()) result = made;
  }
  if (o_.program_path) {
    if (auto program = o_.program_path(); program.ok()) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(fs::FolderOf(*program), ec)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with(kUpdateStagingPrefix)) continue;
        // A program this updater has staged but not yet swapped in must survive the cleaning.
        if (staged_ && staged_->folder == e.path().string()) continue;
        std::error_code ignored;
        // Only a folder that holds a previous program is removed. One without it may belong to a
        // download still under way, perhaps in another process.
        if (std::filesystem::exists(e.path() / kPreviousName, ignored)) {
          RemoveFolder(e.path().string());
        }
      }
    }
  }
  return result;
}

}  // namespace cvl::host::selfupdate
