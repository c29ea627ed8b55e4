/*
 * Finds a built-in file by binary search on its exact, case-sensitive path, which works only while
 * EmbeddedFiles stays sorted.
 */
#include "assets/embedded.h"

#include <algorithm>

namespace cvl::assets {

std::optional<std::string_view> ReadBuiltIn(std::string_view path) {
  auto files = EmbeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not below the wanted one, which may be a different file.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace cvl::assets
