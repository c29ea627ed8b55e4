/*
 * Turns start at login on and off by writing, reading and deleting desktop entries; no state is
 * kept between calls beyond the options. IsEnabled takes the first entry it finds, user folder
 * first. Enable writes the user's entry and then removes the user's other entries for the same
 * program. Disable removes the user's entry, or rewrites it as hidden when a system entry would
 * take over. Enable names its file after the id argument while IsEnabled and Disable use app_id,
 * so IsEnabled sees that file only when the two are equal.
 */
#include "host/xdg/autostart.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "host/xdg/desktop_entry.h"

namespace cvl::host::xdg {

namespace {

// The id becomes a file name, so a slash, which could lead out of the autostart folder, is
// refused. With ".desktop" added, 200 characters make 208 bytes, within the 255 that Linux file
// systems commonly allow.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the desktop would start this entry. An entry without its group is no entry.
bool startsAtLogin(const DesktopEntry& e) {
  if (!e.has_group()) return false;
  // GetBool gives nothing for a value it can't read, so Hidden=maybe counts as not hidden, and an
  // unreadable enabled key counts as on.
  if (e.GetBool("Hidden").value_or(false)) return false;
  if (!e.GetBool("X-GNOME-Autostart-enabled").value_or(true)) return false;
  return true;
}

std::string autostartDir(const std::string& base) {
  return base + "/autostart";
}

}  // namespace

Status XdgAutostart::Available() {
  if (!validId(o_.app_id)) return Error("没有程序标识，设不了开机自启");
  CVL_TRY_STATUS(ConfigHome());
  return Ok();
}

Result<bool> XdgAutostart::IsEnabled() {
  std::string name = o_.app_id + ".desktop";
  auto config = ConfigHome();
  if (!config.ok()) return config.error().Wrap("读开机自启");
  // The user's entry decides when there is one, also when it only hides a system one.
  std::vector<std::string> places{autostartDir(*config) + "/" + name};
  for (const auto& d : ConfigDirs()) places.push_back(autostartDir(d) + "/" + name);
  for (const auto& path : places) {
    auto entry = ReadEntryFile(path);
    // An unreadable file ends the search with an error; going on could report the state of a
    // system entry that this file overrides.
    if (!entry.ok()) return entry.error().Wrap("读开机自启");
    if (entry->has_value()) return startsAtLogin(**entry);
  }
  return false;
}

Result<std::string> XdgAutostart::EntryText(const std::vector<std::string>& argv,
                                            bool hidden) const {
  // Parsing empty text gives an entry without lines; the first Set then creates the group, and
  // later keys follow in call order.
  DesktopEntry e = DesktopEntry::Parse("");
  e.Set("Type", "Application");
  e.Set("Name", EscapeValue(o_.display_name));
  // ExecValue has already string-escaped its result, and a second EscapeValue would double the
  // backslashes.
  e.Set("Exec", ExecValue(argv));
  if (!o_.icon.empty()) e.Set("Icon", EscapeValue(o_.icon));
  e.Set("Terminal", "false");
  if (hidden) {
    e.Set("Hidden", "true");
  } else {
    e.Set("X-GNOME-Autostart-enabled", "true");
  }
  return e.Text();
}

void XdgAutostart::warn(std::string_view msg, const std::string& path, const Error& e) const {
  if (o_.log != nullptr) o_.log->Warn(msg, {{"path", path}, {"error", e}});
}

std::vector<std::string> XdgAutostart::userEntriesStarting(const std::string& dir,
                                                           const std::string& program,
                                                           const std::string& keep) const {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  // A folder that can't be opened counts as having no entries, which covers one that does not
  // exist yet.
  if (d == nullptr) return found;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.ends_with(".desktop") && n != keep) names.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    // What cannot be read or understood is someone else's and stays as it is.
    auto entry = ReadEntryFile(path);
    if (!entry.ok() || !entry->has_value() || !(*entry)->understood()) continue;
    auto exec = (*entry)->Get("Exec");
    if (!exec) continue;
    auto argv = SplitExec(*exec);
    // Only the first word of Exec is compared, as an exact string: an entry that starts the
    // program through env or by another path is not matched.
    if (argv && !argv->empty() && argv->front() == program) found.push_back(path);
  }
  return found;
}

Status XdgAutostart::Enable(std::string_view id, const std::vector<std::string>& args) {
  if (!validId(id)) return Error("自启的名字不能用：" + std::string(id));
  std::string program =
      CVL_TRY(o_.program_path ? o_.program_path() : Result<std::string>(Error("不知道程序路径")));
  std::string config = CVL_TRY(ConfigHome());
  std::string dir = autostartDir(config);
  std::string name = std::string(id) + ".desktop";
  std::string path = dir + "/" + name;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The text is built before the disk is touched, so a failure up to here leaves the existing
  // entries as they were.
  std::string text = CVL_TRY(EntryText(argv, false));

  // The old entry is read only to log a warning; its content is replaced whole, not merged.
  auto old = ReadEntryFile(path);
  if (!old.ok()) {
    warn("开机自启文件读不了，重写了它", path, old.error());
  } else if (old->has_value() && !(*old)->understood()) {
    warn("开机自启文件看不懂，重写了它", path, Error("不是完整的启动项"));
  }
  if (Status made = fs::MkdirAll(dir, 0700); !made.ok()) return made.error().Wrap("写开机自启");
  fs::AtomicWriteOptions w;
  w.mode = 0644;
  w.temp_prefix = "." + std::string(id) + "-";
  if (Status written = fs::WriteFileAtomically(path, text, w); !written.ok()) {
    return written.error().Wrap("写开机自启");
  }
  // An older entry of another name that starts this same program would start it twice.
  for (const auto& other : userEntriesStarting(dir, program, name)) {
    if (::unlink(other.c_str()) != 0 && errno != ENOENT) {
      warn("旧的开机自启项没删掉", other, fs::SysError("unlink", other, errno));
    }
  }
  return Ok();
}

Status XdgAutostart::Disable() {
  std::string config = CVL_TRY(ConfigHome());
  std::string dir = autostartDir(config);
  std::string name = o_.app_id + ".desktop";
  std::string path = dir + "/" + name;

  // Entries of other names that start this program go too, as far as they can be read.
  if (o_.program_path) {
    // When the program path can't be found, this step is skipped and the entry named after app_id
    // is still dealt with.
    if (auto program = o_.program_path(); program.ok()) {
      for (const auto& other : userEntriesStarting(dir, *program, name)) {
        if (::unlink(other.c_str()) != 0 && errno != ENOENT) {
          // Unlike in Enable this is an error, since the remaining entry could still start the
          // program at login.
          return fs::SysError("unlink", other, errno).Wrap("关开机自启");
        }
      }
    }
  }

  // A system entry of the same name would start the program again once the user's is
  // gone: the user's entry then stays, as Hidden=true, which hides it.
  bool system_entry = false;
  for (const auto& d : ConfigDirs()) {
    auto entry = ReadEntryFile(autostartDir(d) + "/" + name);
    if (entry.ok() && entry->has_value() && startsAtLogin(**entry)) {
      system_entry = true;
      break;
    }
  }

  auto own = ReadEntryFile(path);
  if (!own.ok()) {
    warn("开机自启文件读不了，照样关掉", path, own.error());
  } else if (own->has_value() && !(*own)->understood()) {
    warn("开机自启文件看不懂，照样关掉", path, Error("不是完整的启动项"));
  }

  if (!system_entry) {
    // A missing file is success, so Disable can be called when autostart is already off.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fs::SysError("unlink", path, errno).Wrap("关开机自启");
    }
    return Ok();
  }
  std::vector<std::string> argv;
  if (o_.program_path) {
    if (auto program = o_.program_path(); program.ok()) argv.push_back(*program);
  }
  // Exec must not be empty even in a hidden entry, so app_id stands in when the program path is
  // not known.
  if (argv.empty()) argv.push_back(o_.app_id);
  std::string text = CVL_TRY(EntryText(argv, true));
  if (Status made = fs::MkdirAll(dir, 0700); !made.ok()) return made.error().Wrap("关开机自启");
  fs::AtomicWriteOptions w;
  w.mode = 0644;
  w.temp_prefix = "." + o_.app_id + "-";
  if (Status written = fs::WriteFileAtomically(path, text, w); !written.ok()) {
    return written.error().Wrap("关开机自启");
  }
  return Ok();
}

}  // namespace cvl::host::xdg
