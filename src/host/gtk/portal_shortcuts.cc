/*
 * Registers global shortcuts through the desktop portal on the session bus. Each shortcut gets a
 * portal session of its own: Register creates it, binds the shortcut, compares the keys the
 * desktop reports with those asked for, and then subscribes to presses, which run on the executor.
 * Portal requests answer later by signal, and requestLocked turns that into a blocking call. `mu_`
 * is held throughout, so public calls wait for each other, while the signal handlers work on data
 * of their own and never take it.
 */
#include "host/gtk/portal_shortcuts.h"

#include "base/timer.h"
#include "host/gtk/bus.h"
#include "host/shortcut_triggers.h"

namespace cvl::host::gtk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
// The one shortcut of each session.
constexpr const char* kShortcutId = "quick-entry";
// Bounds the reply to one method call. The wait for a request's later answer has its own limit,
// kAnswerLimit.
constexpr int kCallTimeoutMs = 5000;

// Takes over the error and frees it, so the caller must not use it afterwards. Null gives a
// general text.
std::string errorText(GError* e) {
  std::string text = e != nullptr ? e->message : "未知错误";
  if (e != nullptr) g_error_free(e);
  return text;
}

// A method the bus says nobody implements: an older portal without the registry.
bool isUnknownMethod(const GError* e) {
  // g_error_matches returns false for null, so a missing error does not count as unknown.
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// One request's answer: the Response signal or the end of the wait.
struct Pending {
  // The signal handler and the timer race to set `done`; whichever comes second changes nothing.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool timed_out GUARDED_BY(mu) = false;
  guint32 code GUARDED_BY(mu) = 0;
  // An owned reference. The waiter takes it out; the destructor frees it if nobody did, as when
  // the answer arrived but the method call itself failed.
  GVariant* results GUARDED_BY(mu) = nullptr;
  ~Pending() NO_THREAD_SAFETY_ANALYSIS {
    if (results != nullptr) g_variant_unref(results);
  }
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  // Each subscription holds its own heap-allocated shared_ptr, so a handler still running keeps
  // the Pending alive after the waiter has returned.
  auto& p = **static_cast<std::shared_ptr<Pending>*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  MutexLock l(p.mu);
  if (p.done) return;
  guint32 code = 0;
  GVariant* results = nullptr;
  // "@a{sv}" hands out a new reference, which outlives `params`.
  g_variant_get(params, "(u@a{sv})", &code, &results);
  p.code = code;
  p.results = results;
  p.done = true;
  p.cv.NotifyAll();
}

// GDBus calls this when it is done with a subscription, which releases that subscription's share.
void dropPending(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

// What a press needs, copied so that the handler touches neither the PortalShortcuts object nor
// its lock. The executor is a plain pointer and has to outlive the subscription.
struct Press {
  Executor* tasks;
  std::string session;
  std::string accelerator;
  std::function<void(const ShortcutPress&)> on_press;
};

void onActivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* press = static_cast<Press*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  // The subscriptions listen on the same portal path, so each handler also sees the presses of the
  // other sessions and has to pick out its own.
  if (press->session != session || std::string_view(id) != kShortcutId) return;
  // The portal's time stamp is the compositor's, not the X server's: the window
  // brought forward takes the X server's time instead.
  ShortcutPress p{press->accelerator, 0};
  press->tasks->Post([on_press = press->on_press, p] { on_press(p); });
}

void dropPress(gpointer data) { delete static_cast<Press*>(data); }

// The string member `key` of an a{sv} dictionary (also an object path), or empty.
std::string lookupString(GVariant* dict, const char* key) {
  if (dict == nullptr) return "";
  // Any type is accepted here and checked below, so a member of the wrong type reads as empty,
  // just like a missing one.
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return "";
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

}  // namespace

PortalShortcuts::PortalShortcuts(Executor& tasks, Clock& clock, Logger* log, std::string app_id,
                                 std::string description)
    : tasks_(tasks),
      clock_(clock),
      log_(log),
      app_id_(std::move(app_id)),
      description_(std::move(description)) {}

PortalShortcuts::~PortalShortcuts() {
  MutexLock l(mu_);
  for (auto& [accel, b] : bindings_) {
    // Ends delivery before the connection goes and lets GDBus free each Press.
    if (conn_ != nullptr) g_dbus_connection_signal_unsubscribe(conn_, b.activated);
  }
  bindings_.clear();
  if (conn_ != nullptr) {
    // Closing the connection ends its portal sessions with it.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// Connects on first need and keeps the connection for later calls. After a failure `conn_` stays
// null, so the next call tries again. The caller holds `mu_`.
Status PortalShortcuts::connectLocked() {
  if (conn_ != nullptr) return Ok();
  auto c = ConnectToSessionBusNow();
  if (!c.ok()) return c.error();
  conn_ = *c;
  return Ok();
}

// Reading the interface's version property shows whether the portal offers shortcuts; the value
// itself is not used. Only success is remembered, so after a failure the next call asks again.
Status PortalShortcuts::Available() {
  MutexLock l(mu_);
  CVL_TRY_STATUS(connectLocked());
  if (present_) return Ok();
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    return Error(std::string("会话总线上没有全局快捷键门户（") + kShortcutsIface +
                 "）：" + errorText(err));
  }
  g_variant_unref(reply);
  present_ = true;
  return Ok();
}

// The counter keeps tokens distinct, and with them the request paths built from them. With
// `serial_` at 0, the first Register uses cvl1 for its session, cvl2 for CreateSession and cvl3
// for BindShortcuts.
std::string PortalShortcuts::nextToken() { return "cvl" + std::to_string(++serial_); }

// Calls `method` and blocks until its Response signal or the limit. `args` gets options that
// already hold the request token and returns the call's parameters; the caller owns the returned
// results. It must not run on the thread whose main loop delivers the subscription's signals,
// because the blocked wait would keep the answer out until the limit.
Result<GVariant*> PortalShortcuts::requestLocked(
    const char* method, const std::string& token,
    std::function<GVariant*(GVariantBuilder* options)> args) {
  // The request object's path is known before the call, so the answer cannot come
  // before the subscription: /org/freedesktop/portal/desktop/request/SENDER/TOKEN.
  std::string sender = g_dbus_connection_get_unique_name(conn_);
  // Example: the unique name ":1.42" becomes "1_42", and with token "cvl2" the path ends in
  // "/request/1_42/cvl2".
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  auto pending = std::make_shared<Pending>();
  GDBusConnection* conn = conn_;
  auto subscribe = [&](const std::string& at) {
    return g_dbus_connection_signal_subscribe(
        conn, kPortal, "org.freedesktop.portal.Request", "Response", at.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        onResponse, new std::shared_ptr<Pending>(pending), dropPending);
  };
  unsigned sub = subscribe(path);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn_, kPortal, kPortalPath, kShortcutsIface,
                                                method, args(&options), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &err);
  if (reply == nullptr) {
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    return Error(std::string("门户的 ") + method + " 失败：" + errorText(err));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (path != handle) {
    // A portal older than predictable request paths.
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    // Both subscriptions fill the same Pending, so the wait below does not depend on which path
    // was used.
    sub = subscribe(handle);
  }
  // `handle` points into the reply, so it is released only after the last use of the path.
  g_variant_unref(reply);

  Timer limit(clock_);
  // The callback holds only the Pending. Setting `done` here makes onResponse drop an answer that
  // comes later.
  limit.Start(kAnswerLimit, [pending] {
    MutexLock pl(pending->mu);
    if (pending->done) return;
    pending->timed_out = true;
    pending->done = true;
    pending->cv.NotifyAll();
  });
  guint32 code = 0;
  bool timed_out = false;
  GVariant* results = nullptr;
  {
    MutexLock pl(pending->mu);
    pending->cv.Wait(pending->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return pending->done; });
    code = pending->code;
    timed_out = pending->timed_out;
    // Taking the results out leaves null behind, so the Pending's destructor does not release them
    // as well.
    results = std::exchange(pending->results, nullptr);
  }
  limit.Stop();
  g_dbus_connection_signal_unsubscribe(conn_, sub);
  // On a timeout no results were stored, so there is nothing to release.
  if (timed_out) return Error(std::string("门户没有回答 ") + method);
  if (code != 0) {
    if (results != nullptr) g_variant_unref(results);
    return Error(std::string("门户拒绝了 ") + method + "（" + std::to_string(code) + "）");
  }
  return results;
}

// Holds `mu_` until the portal has answered, so other calls on this object wait that long too.
// Once the session exists, a failure closes it again, and `bindings_` lists only shortcuts that
// were fully set up.
Status PortalShortcuts::Register(std::string_view accelerator,
                                 std::function<void(const ShortcutPress&)> on_press) {
  MutexLock l(mu_);
  std::string accel(accelerator);
  // A second registration is refused, not replaced; the first has to be unregistered before.
  if (bindings_.count(accel) != 0) return Error("这个快捷键已经登记过了：" + accel);
  auto trigger = PortalTrigger(accel);
  if (!trigger.ok()) return trigger.error();
  CVL_TRY_STATUS(connectLocked());

  if (!announced_) {
    // A program outside a sandbox tells the portal who it is before its first
    // session; portals from before the registry do not know the call.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kPortal, kPortalPath, kRegistryIface, "Register",
        g_variant_new("(sa{sv})", app_id_.c_str(), nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &err);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      if (!isUnknownMethod(err) && log_ != nullptr) {
        log_->Warn("向桌面门户报到失败", {{"error", err->message}});
      }
      g_error_free(err);
    }
    // Set whatever the outcome: a failed announcement does not stop the registration and is not
    // tried again.
    announced_ = true;
  }

  std::string session_token = nextToken();
  auto created = requestLocked("CreateSession", nextToken(), [&](GVariantBuilder* o) {
    g_variant_builder_add(o, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    return g_variant_new("(a{sv})", o);
  });
  if (!created.ok()) return created.error();
  Binding b;
  b.session = lookupString(*created, "session_handle");
  g_variant_unref(*created);
  // The path goes into later messages as a D-Bus object path, and g_variant_new demands a valid
  // one. Without it there is also nothing that could be closed.
  if (b.session.empty() || !g_variant_is_object_path(b.session.c_str())) {
    return Error("门户没有给出快捷键会话");
  }

  auto bound = requestLocked("BindShortcuts", nextToken(), [&](GVariantBuilder* o) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(description_.c_str()));
    // Only a wish: the desktop may assign other keys or none, which is why the answer is compared
    // below.
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(trigger->c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", kShortcutId, &props);
    return g_variant_new("(oa(sa{sv})sa{sv})", b.session.c_str(), &list, "", o);
  });
  if (!bound.ok()) {
    closeLocked(b);
    return bound.error();
  }
  // What the desktop bound: the trigger it reports for our shortcut.
  std::string given;
  bool listed = false;
  if (GVariant* list = g_variant_lookup_value(*bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // The id is borrowed from the list, but "@a{sv}" gives a new reference each round, released at
    // the end of the loop body.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      if (std::string_view(id) == kShortcutId) {
        listed = true;
        given = lookupString(props, "trigger_description");
      }
      g_variant_unref(props);
    }
    g_variant_unref(list);
  }
  g_variant_unref(*bound);
  // Being listed is not enough. If the reported keys do not match, the session is closed, so the
  // caller never holds a registration that answers to different keys.
  if (!listed || !IsSameTrigger(accel, given)) {
    closeLocked(b);
    if (!listed || given.empty()) return Error("桌面没有给这个快捷键分配键");
    return Error("桌面给的是另一组键：" + given);
  }

  // Subscribed only once the binding is accepted, so no press is reported for a shortcut that gets
  // refused. The subscription owns the Press and frees it through dropPress.
  auto* press = new Press{&tasks_, b.session, accel, std::move(on_press)};
  b.activated = g_dbus_connection_signal_subscribe(
      conn_, kPortal, kShortcutsIface, "Activated", kPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onActivated, press, dropPress);
  // `mu_` has been held since the duplicate check, so the key is still free.
  bindings_.emplace(accel, std::move(b));
  return Ok();
}

// Stops the presses first, then ends the portal session. A failed Close is ignored, but the call
// may block for up to 5 s. A zero `activated` means there is no subscription to end.
void PortalShortcuts::closeLocked(const Binding& b) {
  if (b.activated != 0) g_dbus_connection_signal_unsubscribe(conn_, b.activated);
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, kPortal, b.session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

Status PortalShortcuts::Unregister(std::string_view accelerator) {
  MutexLock l(mu_);
  auto it = bindings_.find(accelerator);
  if (it == bindings_.end()) return Error("这个快捷键没有登记：" + std::string(accelerator));
  // Closed before the erase, because closeLocked still reads the binding. A press already posted
  // to the executor may still reach its callback after this returns.
  closeLocked(it->second);
  bindings_.erase(it);
  return Ok();
}

}  // namespace cvl::host::gtk
