#pragma once
// Start at login through the freedesktop autostart folders: the entry
// $XDG_CONFIG_HOME/autostart/<id>.desktop, which overrides one of the same name in
// $XDG_CONFIG_DIRS/autostart. An entry the user switched off reads as off: the file
// gone (KDE deletes it), Hidden=true (XFCE writes that) or
// X-GNOME-Autostart-enabled=false (the GNOME family). Needs no display.
#include <functional>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "host/autostart.h"

namespace cvl::host::xdg {

struct AutostartOptions {
  std::string app_id;        // the entry's file name, without ".desktop"
  std::string display_name;  // Name=
  std::string icon;          // Icon=
  // The running program's file, links resolved.
  std::function<Result<std::string>()> program_path;
  Logger* log = nullptr;
};

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartOptions options) : o_(std::move(options)) {}

  Status Available() override;
  Result<bool> IsEnabled() override;
  Status Enable(std::string_view id, const std::vector<std::string>& args) override;
  Status Disable() override;

  // The entry Enable writes, for the tests' validator.
  Result<std::string> EntryText(const std::vector<std::string>& argv, bool hidden) const;

 private:
  // The user's entries (other than `keep`) that start `program`, by path.
  std::vector<std::string> userEntriesStarting(const std::string& dir, const std::string& program,
                                               const std::string& keep) const;
  void warn(std::string_view msg, const std::string& path, const Error& e) const;

  const AutostartOptions o_;
};

}  // namespace cvl::host::xdg
