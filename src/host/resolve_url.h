#pragma once
// Where a window's URL leads, the same on every host.
#include <string>
#include <string_view>

namespace cvl::host {

// The address a window option's URL stands for: a bare path ("/menu.html") is a page
// of the local asset origin; anything else, a network-path reference ("//host/x")
// included, is taken as it is.
std::string ResolveUrl(std::string_view url);

}  // namespace cvl::host
