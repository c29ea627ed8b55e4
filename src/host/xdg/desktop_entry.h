#pragma once
// Desktop entry files (the freedesktop format of .desktop files): reading what someone
// else may have written, changing keys while keeping every other line, and the
// quoting of the Exec key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cvl::host::xdg {

// Files larger than this are not read: a desktop entry is a few hundred bytes.
inline constexpr size_t kMaxEntryBytes = 64 * 1024;

class DesktopEntry {
 public:
  // Reads leniently: lines that are neither a group, a comment nor key=value are kept
  // but ignored, and make the entry not understood.
  static DesktopEntry Parse(std::string_view text);

  // There is a [Desktop Entry] group and no line that is not understood.
  bool understood() const { return has_group_ && !malformed_; }
  bool has_group() const { return has_group_; }

  // The raw (still escaped) value of a key of the [Desktop Entry] group; localised
  // keys ("Name[de]") are other keys.
  std::optional<std::string> Get(std::string_view key) const;
  // The unescaped value of a string key.
  std::optional<std::string> GetString(std::string_view key) const;
  // A boolean key: "true"/"false" (and the "1"/"0" older writers used); nothing when
  // absent or neither.
  std::optional<bool> GetBool(std::string_view key) const;

  // Sets a key of the [Desktop Entry] group to a raw value, in place when present,
  // else at the end of the group; makes the group when there is none.
  void Set(std::string_view key, std::string_view raw_value);
  std::string Text() const;

 private:
  struct Line {
    std::string text;
    std::string group;  // the group the line is in
    std::string key;    // empty for anything but key=value
    std::string value;
  };
  std::vector<Line> lines_;
  bool has_group_ = false;
  bool malformed_ = false;
};

// Escapes a string value: backslash, new line, tab and carriage return.
std::string EscapeValue(std::string_view text);
std::string UnescapeValue(std::string_view raw);

// The Exec value (before string escaping) for one argument: quoted when it holds a
// reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, and
// every "%" doubled, as field codes would otherwise read it.
std::string QuoteExecArg(std::string_view arg);
// The raw Exec value for a command line: the quoted arguments, blank-separated, then
// string-escaped.
std::string ExecValue(const std::vector<std::string>& argv);
// The arguments of a raw Exec value; nothing when its quoting is broken.
std::optional<std::vector<std::string>> SplitExec(std::string_view raw);

// Reads a desktop entry file: nothing when there is none, an error when it cannot be
// read, is not a regular file, or is larger than kMaxEntryBytes. Never blocks on a
// pipe or a device.
Result<std::optional<DesktopEntry>> ReadEntryFile(const std::string& path);

// $XDG_CONFIG_HOME when absolute, else ~/.config; $XDG_CONFIG_DIRS (absolute entries),
// else /etc/xdg; $XDG_DATA_HOME when absolute, else ~/.local/share.
Result<std::string> ConfigHome();
std::vector<std::string> ConfigDirs();
Result<std::string> DataHome();

}  // namespace cvl::host::xdg
