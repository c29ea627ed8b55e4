/*
 * Answers a tray's D-Bus calls about the menu from a flat list that the owner replaces with Set.
 * Once Export has registered the object, GDBus hands method calls to call(), which looks ids up
 * with find() and builds its replies with layout() and properties(). Clicks and openings go to the
 * owner through the two callbacks. The list, its revision and the last id given out are shared by
 * all of this without a lock, so it must stay on one thread. Set also works before Export: the
 * list is kept and simply not announced.
 */
#include "host/gtk/tray_menu.h"

#include <limits>
#include <string_view>

namespace cvl::host::gtk {

namespace {

// GDBus checks the arguments of incoming calls against these signatures before the handler runs,
// which is why the g_variant_get formats in call() need no type checks. Change a signature here
// and the matching format there together.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/>
    <arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/>
    <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/>
    <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps"/>
    <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
    <arg type="u" name="revision"/>
    <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
    <arg type="i" name="id"/>
    <arg type="u" name="timestamp"/>
  </signal>
</interface></node>)xml";

constexpr const char* kUnknownId = "org.freedesktop.DBus.Error.InvalidArgs";

// Parsed on the first use and kept for the life of the process, since the registered object goes
// on using the interface description.
GDBusInterfaceInfo* menuInterface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  return node->interfaces[0];
}

// A label is read with mnemonics: an underscore marks the access key, two stand for
// one. Our labels have none, but a version from the network could.
std::string mnemonicSafe(std::string_view label) {
  // "a_b" goes out as "a__b", which the tray draws as "a_b" again.
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// A null or empty list of names asks for every property. The array from g_variant_get_strv is ours
// but its strings belong to `names`, so g_free on the array alone is right.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; *n != nullptr; ++n) {
    if (g_strcmp0(*n, name) == 0) {
      found = true;
      break;
    }
  }
  g_free(list);
  return found;
}

}  // namespace

DbusMenu::DbusMenu(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

DbusMenu::~DbusMenu() {
  Unexport();
}

Status DbusMenu::Export(GDBusConnection* connection) {
  if (objectId_ != 0) return Ok();
  // The lambdas capture nothing, so they convert to plain C callbacks; the menu itself travels as
  // the user data given at registration. That pointer is why the destructor has to unregister the
  // object.
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        static_cast<DbusMenu*>(self)->call(method, params, inv);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer self) -> GVariant* {
        std::string_view p = property;
        (void)self;
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
      },
      nullptr,
      {}};
  GError* err = nullptr;
  objectId_ = g_dbus_connection_register_object(connection, kPath, menuInterface(), &vtable, this,
                                                nullptr, &err);
  if (objectId_ == 0) {
    Error e(err != nullptr ? err->message : "注册对象失败");
    g_clear_error(&err);
    return e.Wrap("托盘菜单没能放到会话总线上");
  }
  connection_ = connection;
  return Ok();
}

// May be called twice or without an Export: the zero id makes it do nothing. The list and its ids
// stay, so a later Export shows the same menu.
void DbusMenu::Unexport() {
  if (objectId_ != 0 && connection_ != nullptr) {
    g_dbus_connection_unregister_object(connection_, objectId_);
  }
  objectId_ = 0;
  connection_ = nullptr;
}

// Ids run from 1 to 2147483647 and then start at 1 again. 0 is never given out, because it names
// the root and marks "no match" in Set.
std::int32_t DbusMenu::nextId() {
  lastId_ = lastId_ == std::numeric_limits<std::int32_t>::max() ? 1 : lastId_ + 1;
  return lastId_;
}

void DbusMenu::Set(std::vector<TrayMenuEntry> entries, std::uint64_t revision) {
  // An equal revision is dropped as well, and the held one starts at 0, so the first list needs at
  // least 1 to be accepted.
  if (revision <= revision_) return;
  revision_ = revision;
  std::vector<Item> old = std::move(items_);
  // Each old id may be reused once, so entries with the same label still get different ids. With
  // old entries A=1, B=2, A=3, the new list A, A, C gets 1, 3 and, if 3 was the last id given, 4.
  std::vector<bool> taken(old.size(), false);
  items_.clear();
  items_.reserve(entries.size());
  for (TrayMenuEntry& e : entries) {
    std::int32_t id = 0;
    for (size_t i = 0; i < old.size(); ++i) {
      if (!taken[i] && old[i].entry.is_separator == e.is_separator &&
          old[i].entry.label == e.label) {
        taken[i] = true;
        id = old[i].id;
        break;
      }
    }
    if (id == 0) id = nextId();
    items_.push_back({id, std::move(e)});
  }
  // Not on the bus yet: a tray that asks after Export reads this list through GetLayout.
  if (objectId_ == 0) return;
  // Parent 0 says the whole menu changed. The bus type has 32 bits, so only the low half of the
  // revision is sent, here and in GetLayout alike.
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "LayoutUpdated",
                                g_variant_new("(ui)", static_cast<guint32>(revision_), 0), nullptr);
}

// The pointer leads into items_ and is good only until the next Set, which rebuilds that vector.
const DbusMenu::Item* DbusMenu::find(std::int32_t id) const {
  for (const Item& i : items_) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// The result is a floating reference, which the "@a{sv}" of an enclosing g_variant_new takes over;
// a caller that does not nest it must sink and release it. An id that names nothing gives an empty
// dictionary, so callers check the id first.
GVariant* DbusMenu::properties(std::int32_t id, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }
  const Item* item = find(id);
  if (item == nullptr) return g_variant_builder_end(&b);
  const TrayMenuEntry& e = item->entry;
  if (e.is_separator) {
    if (wanted(names, "type")) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    }
    return g_variant_builder_end(&b);
  }
  if (wanted(names, "label")) {
    g_variant_builder_add(&b, "{sv}", "label",
                          g_variant_new_string(mnemonicSafe(e.label).c_str()));
  }
  if (wanted(names, "enabled")) {
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(!e.is_disabled));
  }
  if (e.is_toggle) {
    if (wanted(names, "toggle-type")) {
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    }
    if (wanted(names, "toggle-state")) {
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.is_checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

// Only the root has children, and they have none of their own, so any depth other than 0,
// including the -1 that means no limit, gives the full list. Depth 0 gives the root's properties
// alone.
GVariant* DbusMenu::layout(std::int32_t parent, std::int32_t depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0 && depth != 0) {
    for (const Item& i : items_) {
      g_variant_builder_add(
          &children, "v",
          g_variant_new("(i@a{sv}@av)", i.id, properties(i.id, names),
                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    }
  }
  return g_variant_new("(i@a{sv}@av)", parent, properties(parent, names),
                       g_variant_builder_end(&children));
}

bool DbusMenu::event(std::int32_t id, const char* name) {
  std::string_view n = name;
  if (id == 0) {
    if (n == "opened" && callbacks_.opening) callbacks_.opening();
    return true;
  }
  const Item* item = find(id);
  if (item == nullptr) return false;
  if (n != "clicked") return true;  // hovered, opened, closed: nothing to do
  // The click is accepted but not passed on: the id is valid, so an error would be wrong, and a
  // tray may still be drawing the entry as enabled.
  if (item->entry.is_separator || item->entry.is_disabled) return true;
  if (callbacks_.chosen) {
    // The distance from the start of items_ is the index: the third entry gives 2. It counts in
    // the list held now, whatever list the tray drew, so it goes out with the current revision.
    callbacks_.chosen(revision_, static_cast<std::size_t>(item - items_.data()));
  }
  return true;
}

// Each path must answer `inv` exactly once and then return, since the answer gives up the
// invocation and a call left unanswered keeps the tray waiting until its timeout.
void DbusMenu::call(const std::string& m, GVariant* params, GDBusMethodInvocation* inv) {
  auto unknown = [inv](std::int32_t id) {
    g_dbus_method_invocation_return_dbus_error(inv, kUnknownId,
                                               ("没有这一项：" + std::to_string(id)).c_str());
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands over a reference of our own, to be released on the error path as well.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (parent != 0 && find(parent) == nullptr) {
      g_variant_unref(names);
      unknown(parent);
      return;
    }
    GVariant* l = layout(parent, depth, names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@(ia{sv}av))", static_cast<guint32>(revision_), l));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // `list` points into the data of `ids`, so `ids` may be released only after the loops.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    // No ids means all entries; the root is not among them and has to be asked for as 0.
    if (n == 0) {
      for (const Item& i : items_) {
        g_variant_builder_add(&b, "(i@a{sv})", i.id, properties(i.id, names));
      }
    }
    for (gsize k = 0; k < n; ++k) {
      // Unknown ids are left out, so one stale id does not cost the tray the rest of its answer.
      if (list[k] != 0 && find(list[k]) == nullptr) continue;
      g_variant_builder_add(&b, "(i@a{sv})", list[k], properties(list[k], names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (id != 0 && find(id) == nullptr) {
      unknown(id);
      return;
    }
    GVariant* props = properties(id, nullptr);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // `props` is still floating here; sinking it first makes the unref free it. `value` has its
    // own reference and outlives it.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(inv, kUnknownId, "这一项没有这个属性");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // The null pointers skip the event's data and timestamp. `name` is borrowed from `params` and
    // must not be freed.
    g_variant_get(params, "(i&svu)", &id, &name, nullptr, nullptr);
    if (!event(id, name)) {
      unknown(id);
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* name = nullptr;
    size_t count = 0, failed = 0;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &name, nullptr, nullptr)) {
      ++count;
      if (!event(id, name)) {
        ++failed;
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    // The group fails as a whole only when every id is unknown. Two of three unknown gives a
    // normal reply listing those two, and an empty group gives an empty list. The unfinished
    // builder must be cleared on the error path, as nothing else frees it.
    if (count > 0 && failed == count) {
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_dbus_error(inv, kUnknownId, "这些项一个也没有");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    return;
  }
  if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (id != 0 && find(id) == nullptr) {
      unknown(id);
      return;
    }
    // The new list comes with its own LayoutUpdated, once the owner has built it.
    if (id == 0 && callbacks_.opening) callbacks_.opening();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Gathered first so that the owner is told once, even if the root appears several times among
    // the ids.
    bool root = false;
    for (gsize k = 0; k < n; ++k) {
      if (list[k] == 0) {
        root = true;
      } else if (find(list[k]) == nullptr) {
        g_variant_builder_add(&errors, "i", list[k]);
      }
    }
    g_variant_unref(ids);
    if (root && callbacks_.opening) callbacks_.opening();
    // No id is ever reported as needing an update, matching the FALSE of AboutToShow.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                           g_variant_builder_end(&errors)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                             m.c_str());
}

}  // namespace cvl::host::gtk
