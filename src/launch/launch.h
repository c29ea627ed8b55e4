#pragma once
// What this start was asked to do: started by autostart or by hand, and the relaunch
// intent an update restart left behind.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace cvl::launch {

struct LaunchRequest {
  bool is_autostart = false;
  // Asked to open the quick entry, as the shortcut does: the desktop's own keyboard
  // settings start the program with it where the shell cannot take a shortcut.
  bool is_quick = false;
  std::optional<settings::Relaunch> relaunch;  // taken out of the settings
};

inline constexpr char kAutostartArg[] = "--autostart";
inline constexpr char kQuickArg[] = "--quick";

// `args` are the process arguments without the program path. A relaunch intent is
// handed out only once it is cleared from the settings; when clearing fails the
// request carries none, the error says why, and the intent stays for the next start.
std::pair<LaunchRequest, Status> ParseLaunch(const std::vector<std::string>& args,
                                             settings::SettingsStore& store);

}  // namespace cvl::launch
