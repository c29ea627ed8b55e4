#pragma once
// The tray icon's menu for the trays that draw menus themselves: the
// com.canonical.dbusmenu interface at the item's Menu path, written over GDBus.
// Most trays read the menu from there and draw it on a right click without ever
// asking the program to open one (Xfce's status tray, the standalone trays built on
// libdbusmenu, GNOME's AppIndicator extension), so this is what most people see.
//
// The menu is one flat list under the root (id 0). An entry keeps its id while its
// label stays (a ticked switch, the same item at another place), so a choice that
// the tray sends after the list changed either names the entry it meant or none. A
// new list is announced with one LayoutUpdated; the tray then reads it again. Asked
// to show (AboutToShow, or the root's "opened" event), the menu tells its owner,
// which hands the entries for the state of that moment: a tray that already shows the
// menu updates it when the new list is announced.
//
// Everything here runs on the UI thread, which owns the bus connection.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/tray_icon.h"

namespace cvl::host::gtk {

class DbusMenu {
 public:
  static constexpr const char* kPath = "/MenuBar";
  static constexpr const char* kInterface = "com.canonical.dbusmenu";

  struct Callbacks {
    std::function<void()> opening;
    // The entry at `index` of the list of `revision` was chosen.
    std::function<void(std::uint64_t revision, std::size_t index)> chosen;
  };

  explicit DbusMenu(Callbacks callbacks);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Puts the menu on the bus at kPath.
  Status Export(GDBusConnection* connection);
  void Unexport();

  // A new list and its revision. An older revision than the one held, which a list
  // overtaken on its way here carries, changes nothing.
  void Set(std::vector<TrayMenuEntry> entries, std::uint64_t revision);

 private:
  struct Item {
    std::int32_t id;
    TrayMenuEntry entry;
  };
  void call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv);
  GVariant* layout(std::int32_t parent, std::int32_t depth, GVariant* names);
  GVariant* properties(std::int32_t id, GVariant* names);
  const Item* find(std::int32_t id) const;
  // Handles one event; false when the id names no entry.
  bool event(std::int32_t id, const char* name);
  std::int32_t nextId();

  const Callbacks callbacks_;
  GDBusConnection* connection_ = nullptr;
  unsigned objectId_ = 0;
  std::vector<Item> items_;
  std::uint64_t revision_ = 0;
  std::int32_t lastId_ = 0;
};

}  // namespace cvl::host::gtk
