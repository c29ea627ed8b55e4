// A panel's StatusNotifierWatcher with a host, for the shell's tray on a private
// session bus: it takes the watcher's name, accepts every item, says a host is
// registered, and prints each item it is given on a line of its own. It ends on
// SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>
#include <cstdio>

static const char* xml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                    gpointer data) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)data;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = NULL;
    g_variant_get(params, "(&s)", &item);
    printf("%s\n", item);
    fflush(stdout);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* on_get(GDBusConnection* c, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* property, GError** error, gpointer data) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)error;
  (void)data;
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(NULL, 0);
  return g_variant_new_boolean(TRUE);
}

static gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int main(void) {
  GError* err = NULL;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &err);
  if (c == NULL) {
    fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {}};
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, NULL,
                                    NULL, NULL);
  g_dbus_node_info_unref(info);  // the registration holds what it needs
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &err);
  if (r == NULL) {
    fprintf(stderr, "no watcher name: %s\n", err->message);
    return 1;
  }
  g_variant_unref(r);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
