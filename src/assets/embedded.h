#pragma once
// The files built into the program, from src/assets/files. A new folder there is
// picked up by the build without further change.
#include <optional>
#include <span>
#include <string_view>

namespace cvl::assets {

struct EmbeddedFile {
  std::string_view path;  // relative to the files folder, with "/" ("offline/offline.js")
  std::string_view data;
};

// Every built-in file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The built-in file at `path`, or nothing.
std::optional<std::string_view> ReadBuiltIn(std::string_view path);

}  // namespace cvl::assets
