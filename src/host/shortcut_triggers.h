#pragma once
// The shortcut forms desktops speak beside the host's accelerators ("Ctrl+Alt+J"):
// the trigger a program proposes to the desktop's global-shortcut portal, and the
// trigger text the desktop reports back for what it bound.
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::host {

// The portal's trigger for an accelerator: modifiers "CTRL", "ALT", "SHIFT", "LOGO",
// then the key's keysym name ("CTRL+ALT+j", "ALT+LOGO+k", "CTRL+SHIFT+F5").
Result<std::string> PortalTrigger(std::string_view accelerator);

// Whether the trigger a desktop reports is the accelerator. Desktops describe a
// trigger for people and each in its own way ("Ctrl+Alt+J", "CTRL+ALT+j",
// "<Control><Alt>j", "Super" or "Meta" for the logo key); all count, in any order of
// the modifiers and any case. An empty or unreadable report is not the accelerator.
bool IsSameTrigger(std::string_view accelerator, std::string_view reported);

}  // namespace cvl::host
