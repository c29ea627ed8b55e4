/*
 * Turns "/menu.html" into an address on the asset origin; an empty text or "//host/x" comes back
 * unchanged.
 */
#include "host/resolve_url.h"

#include "host/host.h"

namespace cvl::host {

std::string ResolveUrl(std::string_view url) {
  if (url.size() >= 1 && url[0] == '/' && (url.size() < 2 || url[1] != '/')) {
    return std::string(kAssetScheme) + "://" + std::string(kAssetHost) + std::string(url);
  }
  return std::string(url);
}

}  // namespace cvl::host
