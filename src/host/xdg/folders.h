#pragma once
// The user's folders as the freedesktop base directories name them.
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl::host::xdg {

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
Result<std::string> UserCacheFolder();
// $XDG_CONFIG_HOME/<app>, or ~/.config/<app>.
std::string ConfigFolder(std::string_view app_name);

}  // namespace cvl::host::xdg
