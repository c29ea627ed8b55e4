#include "host/xdg/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "host/xdg/desktop_entry.h"

namespace cvl::host::xdg {

Result<std::string> XdgInstallRecord::path() const {
  return CVL_TRY(DataHome()) + "/applications/" + app_id_ + ".desktop";
}

Status XdgInstallRecord::Available() {
  CVL_TRY_STATUS(DataHome());
  return Ok();
}

Result<std::optional<InstalledRecord>> XdgInstallRecord::Read() {
  std::string p = CVL_TRY(path());
  auto entry = CVL_TRY(ReadEntryFile(p));
  if (!entry) return std::optional<InstalledRecord>();
  InstalledRecord r;
  r.display_name = entry->GetString("Name").value_or("");
  r.version = entry->GetString(kVersionKey).value_or("");
  return std::optional<InstalledRecord>(r);
}

Status XdgInstallRecord::Write(const InstalledRecord& record) {
  std::string p = CVL_TRY(path());
  auto entry = CVL_TRY(ReadEntryFile(p));
  if (!entry) return Error("没有桌面启动项：" + p);
  // Someone else's file that this reader does not fully understand stays untouched.
  if (!entry->understood()) return Error("桌面启动项看不懂，没改：" + p);
  entry->Set("Name", EscapeValue(record.display_name));
  entry->Set(kVersionKey, EscapeValue(record.version));
  struct stat st {};
  fs::AtomicWriteOptions w;
  w.mode = ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  w.temp_prefix = "." + app_id_ + "-";
  return fs::WriteFileAtomically(p, entry->Text(), w);
}

Status XdgInstallRecord::RefreshIcons(const std::string&) {
  // There is no shell cache to flush here: caches notice a newer theme folder. The
  // system's folder belongs to the package manager, which refreshes it on its own.
  auto data = DataHome();
  if (!data.ok()) return Ok();
  std::string theme = *data + "/icons/hicolor";
  ::utimensat(AT_FDCWD, theme.c_str(), nullptr, 0);
  return Ok();
}

}  // namespace cvl::host::xdg
