/*
 * Runs a private message bus and puts fake desktop services on it, so that D-Bus clients can be
 * tested without a real desktop. Each fake opens its own connection, exports objects described by
 * introspection XML and takes its well-known name last, once the objects can answer. Calls reach
 * static callbacks that recover the fake from the user data pointer and answer from its fields;
 * other methods change those fields or emit signals. GIO runs the callbacks in the main context
 * that was the thread's default at registration, so that context has to be iterated.
 */
#include "gtk/dbus_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cvl::host::gtk::testing {

// Blocks until the daemon has printed its address or closed its output. If it exits before
// printing, the address is empty, and a Peer given an empty address stays unconnected.
PrivateBus::PrivateBus(const std::string& listen) {
  std::string at = "--address=" + listen;
  // No service folder: nothing on this bus starts by activation.
  std::string config = "--config-file=" CVL_TEST_BUS_CONFIG;
  // With no listen address the null in its place ends the list early, and the daemon listens where
  // its configuration says.
  const gchar* argv[] = {"dbus-daemon",
                         config.c_str(),
                         "--nofork",
                         "--print-address",
                         listen.empty() ? nullptr : at.c_str(),
                         nullptr};
  gint out = -1;
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the destructor could
  // not wait for it by pid.
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<gchar**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, &pid_, nullptr, &out, nullptr, &err)) {
    g_clear_error(&err);
    // Zero tells the destructor that there is no daemon to stop.
    pid_ = 0;
    return;
  }
  // The daemon prints its address on one line once it listens.
  std::string line;
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  address_ = line;
}

// Waits for the daemon to exit after the signal, so neither a running bus nor a zombie outlives
// the object.
PrivateBus::~PrivateBus() {
  if (pid_ == 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
}

// The old value is copied before setenv, which may invalidate the pointer getenv returned. Scopes
// on the same name have to end in reverse order, or an outer value comes back too early.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  setenv(name, value.c_str(), 1);
}

// Removes the variable for the scope, which differs from setting it to an empty string.
ScopedEnv::ScopedEnv(const char* name) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  unsetenv(name);
}

// had_ tells a variable that was set but empty from one that was not set, so each comes back as it
// was.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Opens a connection of its own instead of GIO's shared one, so each peer has its own unique name
// on the bus. The message bus flag makes GIO do the Hello exchange that assigns this name. On
// failure conn_ stays null.
Peer::Peer(const std::string& address) {
  if (address.empty()) return;
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // The test process has to survive the end of its bus; with exit-on-close set, GIO would raise
  // SIGTERM when the connection drops.
  if (conn_ != nullptr) g_dbus_connection_set_exit_on_close(conn_, FALSE);
}

// Objects are unregistered first, so that the descriptions are released and the connection closed
// when no callback can be reached through them.
Peer::~Peer() {
  if (conn_ == nullptr) return;
  for (unsigned id : objects_) g_dbus_connection_unregister_object(conn_, id);
  for (auto* info : infos_) g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

// Blocks for up to five seconds. Only becoming the owner through this call counts: a name held by
// another connection answers 3, and one this peer already owns answers 4, so both give false.
bool Peer::Own(const char* name) {
  if (conn_ == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  return answer == 1;  // primary owner
}

// Broadcasts the signal, as no destination is given, and consumes a floating params. The flush
// means the message has been written out on return, not that a client has handled it. Needs a live
// connection.
void Peer::Emit(const char* path, const char* interface, const char* member, GVariant* params) {
  g_dbus_connection_emit_signal(conn_, nullptr, path, interface, member, params, nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

// Exports only the first interface in the XML; a second interface on the same path takes another
// call. The callbacks cast the user data straight to the derived class, so Peer has to sit at the
// start of each fake.
unsigned Peer::Register(const char* path, const char* xml, const GDBusInterfaceVTable* vtable) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  infos_.push_back(info);
  unsigned id = g_dbus_connection_register_object(conn_, path, info->interfaces[0], vtable, this,
                                                  nullptr, nullptr);
  objects_.push_back(id);
  return id;
}

namespace {

// GIO checks incoming calls against this description and rejects unknown methods and wrong
// argument types before the callback runs, which is why OnCall can treat whatever is not
// GetSessionByPID as GetUser.
constexpr const char* kManagerXml = R"xml(<node><interface name="org.freedesktop.login1.Manager">
  <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>)xml";
constexpr const char* kUserXml = R"xml(<node><interface name="org.freedesktop.login1.User">
  <property name="Display" type="(so)" access="read"/>
</interface></node>)xml";
constexpr const char* kSessionXml = R"xml(<node><interface name="org.freedesktop.login1.Session">
  <property name="LockedHint" type="b" access="read"/>
</interface></node>)xml";
// GetUser answers with this path whatever user id is asked for.
constexpr const char* kUserPath = "/org/freedesktop/login1/user/_1000";
constexpr const char* kScreenSaverXml = R"xml(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetActive"><arg type="b" direction="out"/></method>
  <signal name="ActiveChanged"><arg type="b"/></signal>
</interface></node>)xml";

}  // namespace

// With knows_pid false, GetSessionByPID fails, which leaves GetUser and then the user's Display
// property as the way to the session.
FakeLogind::FakeLogind(const std::string& address, bool knows_pid)
    : Peer(address), knows_pid_(knows_pid) {
  if (!ok()) return;
  static const GDBusInterfaceVTable manager{OnCall, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable props{nullptr, OnGet, nullptr, {}};
  Register("/org/freedesktop/login1", kManagerXml, &manager);
  Register(kUserPath, kUserXml, &props);
  Register(kSessionPath, kSessionXml, &props);
  Own("org.freedesktop.login1");
}

// calls_ counts method calls and, through OnGet, property reads together.
void FakeLogind::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self) {
  auto* l = static_cast<FakeLogind*>(self);
  ++l->calls_;
  if (std::strcmp(method, "GetSessionByPID") == 0) {
    if (!l->knows_pid_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID",
                                                 "PID does not belong to any known session");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kSessionPath));
    return;
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kUserPath));
}

// Serves both the user and the session object. Each declares one property, so a name other than
// Display can only be LockedHint.
GVariant* FakeLogind::OnGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                            const gchar* property, GError**, gpointer self) {
  auto* l = static_cast<FakeLogind*>(self);
  ++l->calls_;
  if (std::strcmp(property, "Display") == 0) return g_variant_new("(so)", "c7", kSessionPath);
  (void)path;
  return g_variant_new_boolean(l->locked_);
}

// Sets the field before the signal goes out, so a client that reads LockedHint in response to the
// signal gets the new value.
void FakeLogind::SetLocked(bool locked) {
  locked_ = locked;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
  // The message takes over the builder's contents, and the null stands for an empty list of
  // invalidated properties.
  Emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
}

// Sends logind's signal: true before the machine sleeps, false after it wakes. No state is kept.
void FakeLogind::PrepareForSleep(bool sleeping) {
  Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
       g_variant_new("(b)", sleeping));
}

FakeScreenSaver::FakeScreenSaver(const std::string& address) : Peer(address) {
  if (!ok()) return;
  static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
  Register("/org/freedesktop/ScreenSaver", kScreenSaverXml, &vtable);
  Own("org.freedesktop.ScreenSaver");
}

// GetActive is the only method declared, so the method name is not looked at.
void FakeScreenSaver::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* inv, gpointer self) {
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(b)", static_cast<FakeScreenSaver*>(self)->active_));
}

// The field changes first, so a GetActive sent in answer to the signal agrees with it.
void FakeScreenSaver::SetActive(bool active) {
  active_ = active;
  Emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
       g_variant_new("(b)", active));
}

namespace {
// The order and types of Notify's inputs have to match the format string with which OnCall unpacks
// them.
constexpr const char* kNotificationsXml =
    R"xml(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)xml";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address,
                                               std::vector<std::string> capabilities)
    : Peer(address), caps_(std::move(capabilities)) {
  if (!ok()) return;
  static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
  Register(kNotificationsPath, kNotificationsXml, &vtable);
  Own(kNotificationsName);
}

// Fails the calls still held, so their senders do not wait for a timeout. This runs before the
// Peer destructor closes the connection the answers need. Returning an invocation also gives up
// the reference held here.
FakeNotificationServer::~FakeNotificationServer() {
  for (auto* inv : held_) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "gone");
  }
}

// Notify is the call that gets recorded in full; GetCapabilities is only counted, and the others
// are just answered.
void FakeNotificationServer::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant* params,
                                    GDBusMethodInvocation* inv, gpointer self) {
  auto* s = static_cast<FakeNotificationServer*>(self);
  if (std::strcmp(method, "GetCapabilities") == 0) {
    ++s->capability_calls_;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : s->caps_) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    return;
  }
  if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    return;
  }
  if (std::strcmp(method, "Notify") != 0) {
    // Only CloseNotification gets here. It receives an empty reply; no record is made and no
    // NotificationClosed signal follows unless the test calls Close.
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  Call c;
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  // The strings point into params and are copied below, because the record outlives the message.
  // The two iterators are allocated and have to be freed.
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replaces_id, &icon, &summary, &body,
                &actions, &hints, &c.timeout);
  c.app_name = app;
  c.app_icon = icon;
  c.summary = summary;
  c.body = body;
  // Actions arrive as one flat list of alternating keys and labels and are stored that way, so a
  // single action adds two entries.
  const gchar* a = nullptr;
  while (g_variant_iter_next(actions, "&s", &a)) c.actions.emplace_back(a);
  g_variant_iter_free(actions);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    // Only string hints keep their value; for others the type is stored, so a byte hint is
    // recorded as "y".
    c.hints[key] = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                       ? g_variant_get_string(value, nullptr)
                       : g_variant_get_type_string(value);
    g_variant_unref(value);
  }
  g_variant_iter_free(hints);
  // A replacement keeps its id and uses up no number: replacing 5 answers 5, while 0 takes the
  // next free one.
  c.id = c.replaces_id != 0 ? c.replaces_id : s->next_++;
  s->calls_.push_back(c);
  // The call is already recorded, so a test can see it while its sender still waits for the reply.
  if (s->hold_) {
    s->held_.push_back(inv);
    return;
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", c.id));
}

// Acts as the user choosing an action. The id is not checked against the recorded calls, so a test
// should pass one that Notify returned.
void FakeNotificationServer::Invoke(std::uint32_t id, const char* action) {
  Emit(kNotificationsPath, kNotificationsName, "ActionInvoked", g_variant_new("(us)", id, action));
}

// Only announces the closing; the recorded call stays in calls_.
void FakeNotificationServer::Close(std::uint32_t id, std::uint32_t reason) {
  Emit(kNotificationsPath, kNotificationsName, "NotificationClosed",
       g_variant_new("(uu)", id, reason));
}

namespace {
constexpr const char* kIdleMonitorXml = R"xml(<node><interface name="org.gnome.Mutter.IdleMonitor">
  <method name="GetIdletime"><arg type="t" direction="out"/></method>
</interface></node>)xml";
}  // namespace

FakeIdleMonitor::FakeIdleMonitor(const std::string& address) : Peer(address) {
  if (!ok()) return;
  static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
  Register("/org/gnome/Mutter/IdleMonitor/Core", kIdleMonitorXml, &vtable);
  Own("org.gnome.Mutter.IdleMonitor");
}

void FakeIdleMonitor::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<FakeIdleMonitor*>(data);
  ++self->calls_;
  // The cast matters: "t" reads a 64-bit value from the variable arguments, and a narrower integer
  // would be misread.
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(t)", static_cast<guint64>(self->idle_ms_)));
}

namespace {
constexpr const char* kPortalShortcutsXml =
    R"xml(<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts">
    <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/>
  </method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>)xml";
constexpr const char* kPortalRegistryXml =
    R"xml(<node><interface name="org.freedesktop.host.portal.Registry">
  <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
</interface></node>)xml";
constexpr const char* kPortalSessionXml =
    R"xml(<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
</interface></node>)xml";

// ":1.42" becomes "1_42", as the portal writes a sender into its object paths.
std::string senderPart(const gchar* sender) {
  std::string out = sender != nullptr ? sender : "";
  if (!out.empty() && out[0] == ':') out.erase(0, 1);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// A missing key and a value that is not a string both give an empty string. The result is a copy,
// so it may outlive the options.
std::string lookupOption(GVariant* options, const char* key) {
  const gchar* v = nullptr;
  if (options != nullptr && g_variant_lookup(options, key, "&s", &v)) return v;
  return "";
}
}  // namespace

// Both interfaces share one path and one set of callbacks. Without the registry, GIO itself
// answers a Register call with an error and nothing is recorded.
FakeShortcutPortal::FakeShortcutPortal(const std::string& address, bool with_registry)
    : Peer(address) {
  if (!ok()) return;
  static const GDBusInterfaceVTable vtable{OnCall, OnGet, nullptr, {}};
  Register(kPath, kPortalShortcutsXml, &vtable);
  if (with_registry) Register(kPath, kPortalRegistryXml, &vtable);
  Own("org.freedesktop.portal.Desktop");
}

// Answers in the portal's two steps: the method returns a request path, then the result arrives as
// a Response signal on that path. Sender ":1.42" with the token "t1" gives a path ending in
// "/request/1_42/t1", which a client can work out and subscribe to before it calls. Consumes the
// floating results.
void FakeShortcutPortal::Answer(GDBusMethodInvocation* inv, const gchar* sender,
                                GVariant* options, guint32 code, GVariant* results) {
  std::string request =
      std::string(kPath) + "/request/" + senderPart(sender) + "/" + lookupOption(options, "handle_token");
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
  // Sent after the reply on the same connection, so the caller receives the path first and the
  // result second.
  Emit(request.c_str(), "org.freedesktop.portal.Request", "Response",
       g_variant_new("(u@a{sv})", code, results));
}

// Handles the portal, registry and session interfaces. The first is the fallback at the end, so
// the other cases have to return before it.
void FakeShortcutPortal::OnCall(GDBusConnection*, const gchar* sender, const gchar* path,
                                const gchar* interface, const gchar* method, GVariant* params,
                                GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<FakeShortcutPortal*>(data);
  std::string m = method;
  if (std::string_view(interface) == "org.freedesktop.portal.Session") {
    // A Close is only recorded; the session object stays registered until the peer is destroyed.
    self->calls_.push_back("Close " + std::string(path));
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "Register") {
    const gchar* app = nullptr;
    g_variant_get(params, "(&sa{sv})", &app, nullptr);
    self->calls_.push_back("Register " + std::string(app));
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "CreateSession") {
    self->calls_.push_back("CreateSession");
    GVariant* options = g_variant_get_child_value(params, 0);
    // Built like the request path but from its own token, so the session and the request that made
    // it have different paths.
    std::string session = std::string(kPath) + "/session/" + senderPart(sender) + "/" +
                          lookupOption(options, "session_handle_token");
    self->sessions_.push_back(session);
    static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
    // Registered before the answer goes out, so a client that closes the session at once finds an
    // object there.
    self->Peer::Register(session.c_str(), kPortalSessionXml, &vtable);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(session.c_str()));
    self->Answer(inv, sender, options, 0, g_variant_builder_end(&results));
    g_variant_unref(options);
    return;
  }
  // BindShortcuts: each shortcut gets the trigger asked for, or the one set by Give.
  GVariant* list = g_variant_get_child_value(params, 1);
  // Arguments 0, the session, and 2, the parent window, are not read: the binding is accepted
  // whatever session is named.
  GVariant* options = g_variant_get_child_value(params, 3);
  GVariantBuilder bound;
  g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
  std::string preferred;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    // Overwritten on each round, so the record below carries the last shortcut's trigger: asking
    // for CTRL+a and then CTRL+b records "BindShortcuts CTRL+b". An empty list records no trigger.
    preferred = lookupOption(props, "preferred_trigger");
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&out, "{sv}", "description",
                          g_variant_new_string(lookupOption(props, "description").c_str()));
    // give_ changes only what the client is told; the record keeps the trigger it asked for.
    std::string trigger = self->give_.empty() ? preferred : self->give_;
    g_variant_builder_add(&out, "{sv}", "trigger_description",
                          g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&out));
    // Each round hands out a new reference to props, while id is borrowed from the list.
    g_variant_unref(props);
  }
  self->calls_.push_back("BindShortcuts " + preferred);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
  // Code 0 means granted and 1 refused; a refusal still carries the shortcut list, so a client has
  // to go by the code.
  self->Answer(inv, sender, options, self->refuse_ ? 1 : 0, g_variant_builder_end(&results));
  g_variant_unref(list);
  g_variant_unref(options);
}

// The version is the only property declared on these interfaces, so the name is ignored.
GVariant* FakeShortcutPortal::OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// Neither argument is checked, so the session should be a path recorded in sessions_ and the id
// one the client bound. The null becomes an empty options dictionary.
void FakeShortcutPortal::Activate(const std::string& session, const std::string& id) {
  Emit(kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
       g_variant_new("(osta{sv})", session.c_str(), id.c_str(), static_cast<guint64>(1234),
                     nullptr));
}

}  // namespace cvl::host::gtk::testing
