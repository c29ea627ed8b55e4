/*
 * Builds the paths of the user's cache and configuration folders from the environment, without
 * creating anything on disk.
 */
#include "host/xdg/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace cvl::host::xdg {

Result<std::string> UserCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return Error("找不到用户缓存目录：没有 XDG_CACHE_HOME，也没有家目录");
  return home + "/.cache";
}

// Has no way to report an error, so a missing HOME falls back to /tmp, where UserCacheFolder would
// ask the password database or fail.
std::string ConfigFolder(std::string_view app_name) {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "/tmp") + "/.config";
  }
  std::string name(app_name);
  // An empty name or a dot would mean the base folder itself, and ".." or a slash could lead out
  // of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    name = "corvella";
  return base + "/" + name;
}

}  // namespace cvl::host::xdg
