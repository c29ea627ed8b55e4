#pragma once
// What the ball and the tray hand to the menu window, what the menu page is given to
// draw, and how an id the page sends back is turned into an item again.
//
// An item's id is its position in its list, counted from 0, in decimal; a child's id
// is its parent's id, ".", and its own position ("3.1" is the second child of the
// fourth item). The page is the shell's own, but what it sends is still outside
// input: an id is taken only in the exact form the shell wrote it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.h"

namespace cvl::windows {

struct MenuItem {
  std::string label;
  std::string shortcut;       // shown at the right, may be empty
  bool is_checked = false;    // shows a check mark
  // A switch: menus that draw a check box for every switch, ticked or not (the
  // desktop's own tray menus), draw one here. The shell's menu page ignores it.
  bool is_toggle = false;
  bool is_disabled = false;   // dimmed, cannot be chosen
  bool is_separator = false;  // a line; its other fields are ignored
  // Choosing it opens a window, which takes the foreground; it is not handed back.
  bool opens_window = false;
  // One level of submenu: an item with children is not chosen itself, and the
  // children's own children are neither drawn nor chosen.
  std::vector<MenuItem> children;
  std::function<void()> run;  // an item without one cannot be chosen
};

// Who opened a menu: "ball" or "tray".
using MenuOwner = std::string;

// Writes the items as the page draws them: an array of {id, label, shortcut,
// is_checked, is_disabled, is_separator, children}, each member left out when empty
// or false.
void WriteMenuItemViews(json::Writer& w, const std::vector<MenuItem>& items);

// One part of an id: decimal digits only, without a sign, white space or a leading
// zero ("0" itself is fine), and below `count`.
std::optional<std::size_t> parseMenuIndex(std::string_view part, std::size_t count);

// The item an id names, when it may be chosen: every step inside its list, neither
// disabled nor a separator, at most one level deep, and the item itself no parent and
// with an action. Null otherwise.
const MenuItem* chosenMenuItem(const std::vector<MenuItem>& items, std::string_view id);

}  // namespace cvl::windows
