#pragma once
// The demo site's pages, styles and scripts (demo/site/), embedded when the server is
// built, so the server runs from anywhere.
#include <span>
#include <string_view>

namespace cvl::demo {

struct SiteFile {
  std::string_view path;  // relative to demo/site: "index.html", "static/home.css"
  std::string_view data;
};

std::span<const SiteFile> SiteFiles();

}  // namespace cvl::demo
