#pragma once
// The installed-program record on a freedesktop desktop: the application's own desktop
// entry in $XDG_DATA_HOME/applications, where a user installation puts it. Name= is the
// display name; the version goes in X-Corvella-Version (Version= is the version of the
// entry format, not of the program). The icon refresh touches the user's hicolor
// theme folder, whose time stamp icon caches compare.
#include <string>

#include "host/install_record.h"

namespace cvl::host::xdg {

inline constexpr std::string_view kVersionKey = "X-Corvella-Version";

class XdgInstallRecord final : public InstallRecord {
 public:
  explicit XdgInstallRecord(std::string app_id) : app_id_(std::move(app_id)) {}

  Status Available() override;
  Result<std::optional<InstalledRecord>> Read() override;
  Status Write(const InstalledRecord& record) override;
  Status RefreshIcons(const std::string& program_path) override;

 private:
  Result<std::string> path() const;
  const std::string app_id_;
};

}  // namespace cvl::host::xdg
