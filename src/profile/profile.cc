/*
 * Builds the profile from the values fixed at build time and shares one read-only instance.
 */
#include "profile/profile.h"

#include "profile/profile_values.h"

namespace cvl::profile {

const std::string_view kShellVersion = built::kShellVersion;
const std::string_view kProfileName = built::kProfileName;

namespace {

BuildProfile Make() {
  BuildProfile p;
  p.app_name = "青柚盒随身助理";
  p.display_name = "青柚盒";
  p.app_id = "com.corvella.life";
  p.start_origin = std::string(built::kIsDemo ? kDemoOrigin : kProductionOrigin);
  // Needs `start_origin` set first, so the manifest always comes from the same origin as the
  // application.
  p.update_manifest_url = p.start_origin + std::string(kManifestPath);
  for (const auto& k : built::kUpdateKeys) p.update_keys.push_back({k.id, k.pem});
  p.is_dev_tools_enabled = false;
  p.is_autostart_on_first_run = !built::kIsDemo;
  return p;
}

}  // namespace

const BuildProfile& Current() {
  // Built on the first call; later calls return the same object.
  static const BuildProfile profile = Make();
  return profile;
}

}  // namespace cvl::profile
