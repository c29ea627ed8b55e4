/*
 * Reads, edits and writes desktop entries, and finds the folders they are kept in. Parse keeps
 * each line's original text beside the group, key and value read from it; Get uses the parsed
 * parts, Set updates both, and Text joins the originals, so lines nobody set come back as they
 * were. Values stay escaped inside DesktopEntry. Exec has two layers: ExecValue quotes the
 * arguments and then string-escapes the result, and SplitExec undoes this in reverse order.
 */
#include "host/xdg/desktop_entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"

namespace cvl::host::xdg {

namespace {
constexpr std::string_view kGroup = "Desktop Entry";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped only at the end, so files with CRLF line ends give the same keys
  // and values.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An unset or relative HOME falls back to the password database; a relative path there is refused
// too, so a returned path is absolute.
Result<std::string> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir);
  }
  return Error("找不到家目录");
}
}  // namespace

DesktopEntry DesktopEntry::Parse(std::string_view text) {
  DesktopEntry e;
  std::string group;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Text that ends in a new line adds no empty last line, as the loop stops once nothing
    // remains.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Line line{std::string(raw), group, {}, {}};
    std::string_view t = trim(raw);
    if (t.empty() || t.front() == '#') {
      // blank or comment
    } else if (t.front() == '[') {
      // The size check refuses "[]", which would otherwise set an empty group name, the mark for
      // being outside a group.
      if (t.back() == ']' && t.size() > 2) {
        group = std::string(t.substr(1, t.size() - 2));
        line.group = group;
        if (group == kGroup) e.has_group_ = true;
      } else {
        e.malformed_ = true;
      }
    } else if (size_t eq = t.find('='); eq != std::string_view::npos && eq > 0 && !group.empty()) {
      line.key = std::string(trim(t.substr(0, eq)));
      line.value = std::string(trim(t.substr(eq + 1)));
    } else {
      e.malformed_ = true;
    }
    e.lines_.push_back(std::move(line));
  }
  return e;
}

std::optional<std::string> DesktopEntry::Get(std::string_view key) const {
  // The first occurrence counts; a repeated key is the writer's fault.
  for (const auto& l : lines_) {
    if (l.group == kGroup && l.key == key) return l.value;
  }
  return std::nullopt;
}

std::optional<std::string> DesktopEntry::GetString(std::string_view key) const {
  auto raw = Get(key);
  if (!raw) return std::nullopt;
  return UnescapeValue(*raw);
}

std::optional<bool> DesktopEntry::GetBool(std::string_view key) const {
  auto raw = Get(key);
  if (!raw) return std::nullopt;
  if (*raw == "true" || *raw == "1") return true;
  if (*raw == "false" || *raw == "0") return false;
  return std::nullopt;
}

// The raw value must already be escaped: a new line in it would become a second line of the file.
// For the lines [Desktop Entry], Name=A, a blank and [Other], setting Icon leaves last_in_group at
// 1 and inserts at index 2, before the blank.
void DesktopEntry::Set(std::string_view key, std::string_view raw_value) {
  std::string text = std::string(key) + "=" + std::string(raw_value);
  // The starting value is not used for inserting: a group's header is never blank, so finding the
  // group also sets a real index.
  size_t last_in_group = lines_.size();
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& l = lines_[i];
    if (l.group != kGroup) continue;
    in_group = true;
    // Only the first occurrence changes, the same one that Get returns.
    if (l.key == key) {
      l.text = text;
      l.value = std::string(raw_value);
      return;
    }
    // After the group's last key or value, before blank lines that separate groups.
    if (!trim(l.text).empty()) last_in_group = i;
  }
  Line line{text, std::string(kGroup), std::string(key), std::string(raw_value)};
  if (!in_group) {
    // A new group goes first: the format wants [Desktop Entry] before any other group.
    lines_.insert(lines_.begin(), std::move(line));
    // Inserted second at the same place, so the header ends up above its key.
    lines_.insert(lines_.begin(),
                  Line{"[" + std::string(kGroup) + "]", std::string(kGroup), {}, {}});
    has_group_ = true;
    return;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_in_group) + 1, std::move(line));
}

std::string DesktopEntry::Text() const {
  std::string out;
  for (const auto& l : lines_) out += l.text + "\n";
  return out;
}

std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading blank would be trimmed by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string UnescapeValue(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    char n = raw[++i];
    switch (n) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // Keeping the backslash lets SplitExec still see the quoting in an Exec value written with a
      // single one, such as "a\$b".
      default:
        out += '\\', out += n;  // not an escape of string values: kept as it is
    }
  }
  return out;
}

// An empty argument becomes a pair of quotes, or it would vanish when the line is split. The
// argument 50% $x becomes "50%% \$x" with its quotes, and EscapeValue in ExecValue then doubles
// that backslash.
std::string QuoteExecArg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

std::string ExecValue(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteExecArg(a);
  }
  return EscapeValue(line);
}

// Splits like a small state machine: cur collects the argument, quoted says whether a quote is
// open, and have says whether an argument has begun. An empty value gives an empty list, not
// nothing, so callers must check before taking the first argument.
std::optional<std::vector<std::string>> SplitExec(std::string_view raw) {
  std::string line = UnescapeValue(raw);
  std::vector<std::string> args;
  std::string cur;
  bool have = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() &&
                 std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
        cur += line[++i];
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (have) args.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    } else if (c == '"') {
      quoted = true;
    } else {
      cur += c;
    }
    // Reached for everything but a separator, quotes included, so "" yields an empty argument
    // while a run of blanks yields none.
    have = true;
    // The first percent sign is already in cur; skipping the second turns 50%% back into 50%.
    // Single field codes such as %u stay in the argument.
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
  }
  if (quoted) return std::nullopt;
  if (have) args.push_back(std::move(cur));
  return args;
}

Result<std::optional<DesktopEntry>> ReadEntryFile(const std::string& path) {
  // Non-blocking: a pipe or a device put where an entry should be must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<DesktopEntry>();
    return fs::SysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fs::SysError("stat", path, err);
  }
  // Checked on the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("不是普通文件：" + path);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fs::SysError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked while reading, so a growing file is stopped as well: text holds at most 65536 + 8192
    // bytes. A file of exactly kMaxEntryBytes is accepted.
    if (text.size() > kMaxEntryBytes) {
      ::close(fd);
      return Error("文件太大，不像启动项：" + path);
    }
  }
  ::close(fd);
  return std::optional<DesktopEntry>(DesktopEntry::Parse(text));
}

Result<std::string> ConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x);
  }
  return CVL_TRY(home()) + "/.config";
}

// Keeps the listed order, which callers use as precedence. "/a::rel:/b" gives /a and /b; a list
// with no absolute path gives the default.
std::vector<std::string> ConfigDirs() {
  std::vector<std::string> dirs;
  if (const char* x = std::getenv("XDG_CONFIG_DIRS"); x != nullptr) {
    std::string_view all = x;
    while (!all.empty()) {
      size_t colon = all.find(':');
      std::string_view d = all.substr(0, colon);
      all = colon == std::string_view::npos ? std::string_view() : all.substr(colon + 1);
      if (!d.empty() && d.front() == '/') dirs.emplace_back(d);
    }
  }
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

Result<std::string> DataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x);
  }
  return CVL_TRY(home()) + "/.local/share";
}

}  // namespace cvl::host::xdg
