// A panel's StatusNotifierWatcher with a host, for the shell's tray on a private
// session bus: it takes the watcher's name, accepts every item, says a host is
// registered, and keeps the items it was given as a watcher does: each with the bus
// connection that registered it, dropped when that connection leaves the bus, listed
// in RegisteredStatusNotifierItems and announced by its two signals. It ends on
// SIGTERM or SIGINT.
//
// What it saw is kept for the tests' failure messages: History on the interface
// com.corvella.e2e.WatcherRecord (same path) answers one line for each registration
// (the item, the connection, its process), each item dropped, and each host.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface>"
    "<interface name='com.corvella.e2e.WatcherRecord'>"
    "<method name='History'><arg type='as' direction='out'/></method>"
    "</interface></node>";

constexpr char kPath[] = "/StatusNotifierWatcher";
constexpr char kInterface[] = "org.kde.StatusNotifierWatcher";

struct Item {
  std::string name;    // as the item gave it: its bus name, or an object path
  std::string sender;  // the connection that registered it
  guint watch = 0;     // follows the sender on the bus
};

struct Watcher {
  GDBusConnection* bus = nullptr;
  gint64 started = g_get_monotonic_time();
  std::vector<Item> items;
  std::vector<std::string> history;

  void Note(const std::string& line) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3fs ", (g_get_monotonic_time() - started) / 1e6);
    history.push_back(at + line);
    std::printf("%s%s\n", at, line.c_str());
    std::fflush(stdout);
  }

  std::string ProcessOf(const std::string& sender) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r == nullptr) return "?";
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return std::to_string(pid);
  }

  void Emit(const char* signal, const std::string& item) {
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, signal,
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
};

void OnSenderVanished(GDBusConnection*, const gchar* sender, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  for (auto it = w->items.begin(); it != w->items.end();) {
    if (it->sender != sender) {
      ++it;
      continue;
    }
    w->Note("dropped " + it->name + ": " + sender + " left the bus");
    w->Emit("StatusNotifierItemUnregistered", it->name);
    g_bus_unwatch_name(it->watch);
    it = w->items.erase(it);
  }
}

void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(iface, "com.corvella.e2e.WatcherRecord") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const std::string& line : w->history) g_variant_builder_add(&b, "s", line.c_str());
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    return;
  }
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  const std::string from = sender != nullptr ? sender : "";
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An object path alone names an item of the caller's own connection.
    std::string name = arg[0] == '/' ? from + arg : arg;
    bool known = false;
    for (const Item& i : w->items) known = known || (i.name == name && i.sender == from);
    w->Note("registered " + name + " from " + from + " (process " + w->ProcessOf(from) + ")" +
            (known ? " again" : ""));
    if (!known) {
      Item item{name, from, 0};
      // Watched only once per connection would do; one watch per item keeps it simple.
      item.watch =
          g_bus_watch_name_on_connection(w->bus, from.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         nullptr, OnSenderVanished, w, nullptr);
      w->items.push_back(item);
    }
    w->Emit("StatusNotifierItemRegistered", name);
  } else {
    w->Note("host " + std::string(arg) + " from " + from);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const Item& i : w->items) g_variant_builder_add(&b, "s", i.name.c_str());
    return g_variant_builder_end(&b);
  }
  return g_variant_new_boolean(TRUE);
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  Watcher w;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (w.bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  for (int i = 0; i < 2; ++i) {
    g_dbus_connection_register_object(w.bus, kPath, info->interfaces[i], &vtable, &w, nullptr,
                                      nullptr);
  }
  g_dbus_node_info_unref(info);  // the registrations hold what they need
  GVariant* r = g_dbus_connection_call_sync(
      w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  if (r == nullptr) {
    std::fprintf(stderr, "no watcher name: %s\n", err->message);
    return 1;
  }
  g_variant_unref(r);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, Quit, loop);
  g_unix_signal_add(SIGINT, Quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
