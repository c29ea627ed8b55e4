#pragma once
// The build profile: names, identity, the web application's origin and the update
// source, fixed when the shell is built.
#include <string>
#include <string_view>
#include <vector>

namespace cvl::profile {

// A key that release statements may be signed with, and the id they name it by.
struct UpdateKey {
  std::string id;
  std::string pem;  // Ed25519 SubjectPublicKeyInfo in PEM form
  bool operator==(const UpdateKey&) const = default;
};

struct BuildProfile {
  std::string app_name;             // application and notification identity, update service
  std::string display_name;         // the name users see
  std::string app_id;               // data folder, single instance, autostart entry
  std::string start_origin;         // scheme and host of the web application, no trailing slash
  std::string update_manifest_url;  // start origin + the manifest path
  // The keys release statements may be signed with: a key is rotated by shipping a
  // build that trusts the old and the new one, then signing with the new one, then
  // shipping a build without the old one.
  std::vector<UpdateKey> update_keys;
  bool is_dev_tools_enabled = false;
  // Whether the first run turns start at login on. A build tried from a source folder
  // must not leave a login entry behind that names a program in that folder.
  bool is_autostart_on_first_run = true;
};

// The shell's own version.
extern const std::string_view kShellVersion;
// "production" or "demo", as the build was configured.
extern const std::string_view kProfileName;

// A Linux build reads the Linux release statement; it never fetches another platform's
// program.
#if defined(__aarch64__)
inline constexpr std::string_view kManifestPath = "/download/desktop/update/linux-arm64.json";
#else
inline constexpr std::string_view kManifestPath = "/download/desktop/update/linux-amd64.json";
#endif
inline constexpr std::string_view kProductionOrigin = "https://life.corvella.com";
// The demo build talks to a site on this machine's loopback address.
inline constexpr std::string_view kDemoOrigin = "http://127.0.0.1:47613";

const BuildProfile& Current();

}  // namespace cvl::profile
