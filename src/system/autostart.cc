/*
 * Switches the autostart entry through the host, adding the autostart argument when enabling.
 */
#include "system/autostart.h"

#include "launch/launch.h"

namespace cvl::system {

Status AutostartSwitch::SetEnabled(bool on) {
  if (!on) return manager_.Disable();
  return manager_.Enable(appID_, {std::string(launch::kAutostartArg)});
}

}  // namespace cvl::system
