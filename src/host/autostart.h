#pragma once
// Starting the program with the user's session, written where the desktop itself
// reads it (never in the program's own key-value store, which no desktop reads).
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cvl::host {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Ok when this desktop starts programs at logon; otherwise the reason.
  virtual Status Available() = 0;
  // Whether the program starts at logon: an entry for it exists and the user has not
  // switched it off in the desktop's own start-up settings. Read fresh on every call.
  virtual Result<bool> IsEnabled() = 0;
  // Starts this program (its own path, links resolved) with `args` at logon, under the
  // name `id` (at most 200 characters of A-Z, a-z, 0-9, ".", "_", "-"); replaces an
  // older entry that starts the same program and clears the user's off switch.
  virtual Status Enable(std::string_view id, const std::vector<std::string>& args) = 0;
  // Removes the entry that starts this program, whatever its name, so that it stays
  // off. Nothing to remove is no error.
  virtual Status Disable() = 0;
};

}  // namespace cvl::host
