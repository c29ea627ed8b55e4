/*
 * Writes a menu tree as JSON for the page and resolves an id the page sends back to its item. Ids
 * are list positions, so one resolves correctly only against the list that was written. Both
 * directions stop at the same depth.
 */
#include "windows/menu_items.h"

#include <cstdint>

namespace cvl::windows {

namespace {

// The depth the page draws: the main panel and one submenu.
constexpr int kMenuLevels = 2;

void writeViews(json::Writer& w, const std::vector<MenuItem>& items, const std::string& prefix,
                int level) {
  w.BeginArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    // Separators use up a position too, so ids match the indexes chosenMenuItem looks up.
    const std::string id = prefix + std::to_string(i);
    w.BeginObject().Key("id").String(id);
    if (item.is_separator) {
      // A line, whatever else the item holds.
      w.Key("is_separator").Bool(true).EndObject();
      continue;
    }
    if (!item.label.empty()) w.Key("label").String(item.label);
    if (!item.shortcut.empty()) w.Key("shortcut").String(item.shortcut);
    if (item.is_checked) w.Key("is_checked").Bool(true);
    if (item.is_disabled) w.Key("is_disabled").Bool(true);
    if (!item.children.empty() && level + 1 < kMenuLevels) {
      w.Key("children");
      writeViews(w, item.children, id + ".", level + 1);
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void WriteMenuItemViews(json::Writer& w, const std::vector<MenuItem>& items) {
  writeViews(w, items, "", 0);
}

std::optional<std::size_t> parseMenuIndex(std::string_view part, std::size_t count) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, so n * 10 + digit cannot wrap round to a small index that passes
    // the count check.
    if (n > (SIZE_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n >= count) return std::nullopt;
  return n;
}

const MenuItem* chosenMenuItem(const std::vector<MenuItem>& items, std::string_view id) {
  const std::vector<MenuItem>* list = &items;
  const MenuItem* item = nullptr;
  int level = 0;
  for (;;) {
    // With "0.0.0", level is already 2 when the third part comes up, so the id is refused.
    if (level == kMenuLevels) return nullptr;
    const std::size_t dot = id.find('.');
    auto index = parseMenuIndex(id.substr(0, dot), list->size());
    if (!index) return nullptr;
    item = &(*list)[*index];
    // Checked at each step, so a disabled parent blocks its children as well.
    if (item->is_disabled || item->is_separator) return nullptr;
    ++level;
    if (dot == std::string_view::npos) break;
    // For "3." this leaves an empty part, which parseMenuIndex refuses.
    id.remove_prefix(dot + 1);
    list = &item->children;
  }
  if (!item->children.empty() || !item->run) return nullptr;
  // Points into the caller's items, so it lasts only as long as they do.
  return item;
}

}  // namespace cvl::windows
