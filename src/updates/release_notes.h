#pragma once
// What changed in a version, in the user's words: the built-in notes/<version>.txt,
// one change per line.
#include <string>
#include <string_view>
#include <vector>

namespace cvl::updates {

// The notes of `version`; empty when the program has none for it.
std::vector<std::string> ReleaseNotes(std::string_view version);

// The non-empty lines of a notes text, trimmed of white space at both ends, in order.
std::vector<std::string> ParseReleaseNotes(std::string_view text);

}  // namespace cvl::updates
