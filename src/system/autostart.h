#pragma once
// Whether the shell starts with the user's session, and switching that. The entry
// itself is the desktop's (the host's autostart service); a start through it carries
// "--autostart", which keeps the main window hidden.
#include <string>

#include "base/result.h"
#include "host/autostart.h"

namespace cvl::system {

class AutostartSwitch {
 public:
  // `app_id` names the entry.
  AutostartSwitch(host::Autostart& manager, std::string app_id)
      : manager_(manager), appID_(std::move(app_id)) {}

  // Read fresh on every call; an error comes with the answer off.
  Result<bool> IsEnabled() { return manager_.IsEnabled(); }
  // Errors of the desktop's service are passed on unchanged.
  Status SetEnabled(bool on);

 private:
  host::Autostart& manager_;
  const std::string appID_;
};

}  // namespace cvl::system
