#pragma once
// The desktop's record of the installed program (the entry that lists it among the
// installed applications, with its name and version) and its cached icons. A
// self-update goes through no installer, so the shell keeps both current itself.
#include <optional>
#include <string>

#include "base/result.h"

namespace cvl::host {

struct InstalledRecord {
  std::string display_name;
  std::string version;
  bool operator==(const InstalledRecord&) const = default;
};

class InstallRecord {
 public:
  virtual ~InstallRecord() = default;
  // Ok when this desktop keeps such a record; otherwise the reason.
  virtual Status Available() = 0;
  // The record as it is now, or nothing when the program has none: the shell never
  // creates one. A value the record lacks reads as empty.
  virtual Result<std::optional<InstalledRecord>> Read() = 0;
  // Writes both values into the existing record, keeping everything else in it.
  virtual Status Write(const InstalledRecord& record) = 0;
  // Asks the desktop to read the program's icon again: a new version may bring a new
  // one that cached copies would hide.
  virtual Status RefreshIcons(const std::string& program_path) = 0;
};

}  // namespace cvl::host
