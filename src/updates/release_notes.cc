/*
 * Turns a notes text into a list of trimmed, non-empty lines, with the text for a version looked
 * up among the built-in assets.
 */
#include "updates/release_notes.h"

#include "assets/embedded.h"

namespace cvl::updates {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::vector<std::string> ParseReleaseNotes(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Full-width spaces are white space to a reader of Chinese text too.
    constexpr std::string_view kIdeographicSpace = "\u3000";
    // One pass takes at most one full-width space from each end, so passes repeat until nothing
    // goes: full-width, plain, full-width before a word needs two, and a third to stop.
    for (bool trimmed = true; trimmed;) {
      trimmed = false;
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1), trimmed = true;
      while (!line.empty() && isSpace(line.back())) line.remove_suffix(1), trimmed = true;
      if (line.starts_with(kIdeographicSpace)) {
        line.remove_prefix(kIdeographicSpace.size());
        trimmed = true;
      }
      if (line.ends_with(kIdeographicSpace)) {
        line.remove_suffix(kIdeographicSpace.size());
        trimmed = true;
      }
    }
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> ReleaseNotes(std::string_view version) {
  auto text = assets::ReadBuiltIn("notes/" + std::string(version) + ".txt");
  if (!text) return {};
  return ParseReleaseNotes(*text);
}

}  // namespace cvl::updates
