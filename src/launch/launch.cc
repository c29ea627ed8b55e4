/*
 * Builds a start's request from two sources, the argument list and the settings store, and takes
 * the stored intent so that one start alone acts on it.
 */
#include "launch/launch.h"

#include <algorithm>

namespace cvl::launch {

std::pair<LaunchRequest, Status> ParseLaunch(const std::vector<std::string>& args,
                                             settings::SettingsStore& store) {
  LaunchRequest req;
  req.is_autostart = std::find(args.begin(), args.end(), kAutostartArg) != args.end();
  req.is_quick = std::find(args.begin(), args.end(), kQuickArg) != args.end();

  std::optional<settings::Relaunch> intent = store.Snapshot().relaunch;
  if (!intent) return {std::move(req), Ok()};

  // `intent` is already a local value, so this reset does not empty it.
  Status cleared = store.Change([](settings::Settings& s) { s.relaunch.reset(); });
  if (!cleared.ok()) return {std::move(req), cleared.error().Wrap("清重开意图")};
  req.relaunch = std::move(intent);
  return {std::move(req), Ok()};
}

}  // namespace cvl::launch
