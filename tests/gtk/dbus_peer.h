#pragma once
// A private message bus for the tests (a dbus-daemon of their own) and small fake
// peers on it: logind's manager, user and session objects, and a screen saver. The
// peers answer from the GLib main loop, which the tests turn.
#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gtk/host_fixture.h"

namespace cvl::host::gtk::testing {

class PrivateBus {
 public:
  // Listens where the daemon's configuration says, or at `listen` (a D-Bus address).
  explicit PrivateBus(const std::string& listen = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  explicit ScopedEnv(const char* name);  // unset for the life of the object
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A host test whose session bus is a private one, for the life of the test.
class PrivateSessionTest : public HostTest {
 protected:
  PrivateSessionTest() : env_("DBUS_SESSION_BUS_ADDRESS", session_.address()) {}

  PrivateBus session_;
  ScopedEnv env_;
};

// A peer: one connection of its own to a bus.
class Peer {
 public:
  explicit Peer(const std::string& address);
  virtual ~Peer();
  bool ok() const { return conn_ != nullptr; }
  // Asks the bus for a well-known name; returns whether the peer got it.
  bool Own(const char* name);
  void Emit(const char* path, const char* interface, const char* member, GVariant* params);

 protected:
  unsigned Register(const char* path, const char* xml, const GDBusInterfaceVTable* vtable);
  GDBusConnection* conn_ = nullptr;

 private:
  std::vector<unsigned> objects_;
  std::vector<GDBusNodeInfo*> infos_;
};

// org.freedesktop.login1: a manager that knows this process's session (or, with
// `knows_pid` false, only the user's graphical session), and that session's LockedHint.
class FakeLogind : public Peer {
 public:
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";
  FakeLogind(const std::string& address, bool knows_pid);
  void SetLocked(bool locked);  // changes LockedHint and says so
  void PrepareForSleep(bool sleeping);
  bool locked() const { return locked_; }
  int calls() const { return calls_; }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self);
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                         const gchar* property, GError** error, gpointer self);
  bool knows_pid_;
  bool locked_ = false;
  int calls_ = 0;
};

// org.freedesktop.ScreenSaver with GetActive and ActiveChanged.
class FakeScreenSaver : public Peer {
 public:
  explicit FakeScreenSaver(const std::string& address);
  void SetActive(bool active);

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self);
  bool active_ = false;
};

// org.freedesktop.Notifications: records every Notify call, answers with ids of its
// own (the replaced one when asked to replace), and sends the signals on command.
class FakeNotificationServer : public Peer {
 public:
  struct Call {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // string hints; others as their type
    std::int32_t timeout = 0;
    std::uint32_t id = 0;  // what the server answered
  };
  FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities);
  ~FakeNotificationServer() override;
  // While on, Notify is never answered (a server that hangs).
  void Hold(bool on) { hold_ = on; }
  void Invoke(std::uint32_t id, const char* action);
  void Close(std::uint32_t id, std::uint32_t reason = 2);
  const std::vector<Call>& calls() const { return calls_; }
  int capability_calls() const { return capability_calls_; }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self);
  std::vector<std::string> caps_;
  std::vector<Call> calls_;
  std::vector<GDBusMethodInvocation*> held_;
  bool hold_ = false;
  int capability_calls_ = 0;
  std::uint32_t next_ = 40;
};

// GNOME's idle monitor (org.gnome.Mutter.IdleMonitor): GetIdletime answers the
// milliseconds set with Set.
class FakeIdleMonitor : public Peer {
 public:
  explicit FakeIdleMonitor(const std::string& address);
  void Set(std::uint64_t idle_ms) { idle_ms_ = idle_ms; }
  int calls() const { return calls_; }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation* inv, gpointer self);
  std::uint64_t idle_ms_ = 0;
  int calls_ = 0;
};

// The desktop's portal with its global-shortcut interface (and, unless told otherwise,
// the host registry a program outside a sandbox announces itself to). It binds what is
// asked, or the trigger set with Give, or refuses with Refuse; every call is recorded.
class FakeShortcutPortal : public Peer {
 public:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  FakeShortcutPortal(const std::string& address, bool with_registry);
  // The trigger the desktop reports for the next bindings; empty: the preferred one.
  void Give(std::string trigger) { give_ = std::move(trigger); }
  void Refuse(bool on) { refuse_ = on; }
  // The person presses the shortcut `id` of the session `session`.
  void Activate(const std::string& session, const std::string& id);
  // "Register com.corvella.life", "CreateSession", "BindShortcuts CTRL+ALT+j", "Close
  // <session>", in order.
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& sessions() const { return sessions_; }

 private:
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar* path,
                     const gchar* interface, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self);
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer);
  // Answers a request: its object path now, its Response right after.
  void Answer(GDBusMethodInvocation* inv, const gchar* sender, GVariant* options,
              guint32 code, GVariant* results);
  std::string give_;
  bool refuse_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> sessions_;
};

}  // namespace cvl::host::gtk::testing
