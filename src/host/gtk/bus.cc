/*
 * Holds a private D-Bus connection that is opened without blocking on the connect, and routes
 * calls, signals and name watches through it. The constructor finds the address, Connect starts
 * the connection, and OnConnected or Fail then settles everyone queued in WhenReady; Subscribe,
 * WatchName and Call need that to have succeeded. Replies can arrive after the Bus is destroyed,
 * so each pending request carries a weak copy of token_ and checks it before touching the Bus or
 * its receiver. ConnectToSessionBusNow stands apart: it blocks and hands back a bare connection.
 */
#include "host/gtk/bus.h"

#include <algorithm>

namespace cvl::host::gtk {

namespace {

// Takes ownership of `err`: the message is copied before the error is freed, so callers must not
// use or free it afterwards. A null `err` gives the fallback text.
Error TakeError(GError* err, std::string_view fallback) {
  std::string text =
      err != nullptr && err->message != nullptr ? err->message : std::string(fallback);
  if (err != nullptr) g_error_free(err);
  return Error(std::move(text));
}

// What a pending reply needs: the answer's receiver, and whether the Bus still lives.
struct PendingCall {
  // Expires as soon as the destructor drops token_. The raw `bus` pointer may be used only after
  // this has been checked.
  std::weak_ptr<void> alive;
  std::function<void(Result<Variant>)> done;
};

struct PendingConnect {
  std::weak_ptr<void> alive;
  class Bus* bus;
};

void OnReply(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  // The destructor cancels open calls, and their replies still come through here. `done` is then
  // dropped without being run, since what it captured may be gone too; the reply or error must
  // still be freed.
  if (call->alive.expired()) {
    if (reply != nullptr) g_variant_unref(reply);
    if (err != nullptr) g_error_free(err);
    return;
  }
  if (reply == nullptr) {
    call->done(TakeError(err, "总线调用失败"));
    return;
  }
  call->done(Variant(reply));
  g_variant_unref(reply);  // Variant took a reference of its own
}

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
  (*static_cast<Bus::SignalHandler*>(data))(Variant(params));
}

// GIO passes the same user data to the appeared and vanished callbacks, so both share this one
// handler.
struct NameWatch {
  std::function<void(bool)> changed;
};

}  // namespace

Bus::Bus(BusKind kind) : kind_(kind) {
  cancel_ = g_cancellable_new();
  // Without an address in the environment the session bus may have to be found or
  // started (a bus daemon autolaunched for the display), which takes a good part of a
  // second: that is done on a worker thread, away from the UI thread's start-up. An
  // address given in the environment, and the system bus's, are only read.
  if (kind == BusKind::Session && g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    // OnAddress runs back in the main context this task was created in, not on the worker, so it
    // can touch the Bus without a lock. The running task keeps its own reference, which is why
    // ours is dropped at once.
    GTask* task = g_task_new(nullptr, cancel_, OnAddress, new PendingConnect{token_, this});
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable* c) {
      GError* err = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, c, &err);
      if (address != nullptr) {
        g_task_return_pointer(t, address, g_free);
      } else {
        g_task_return_error(t, err);
      }
    });
    g_object_unref(task);
    return;
  }
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(
      kind == BusKind::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    // Set directly instead of through Fail: during construction nobody can be waiting yet. A later
    // WhenReady reports it.
    failed_ = TakeError(err, "找不到总线地址").Wrap(std::string("连") + Name());
    return;
  }
  Connect(address);
  g_free(address);
}

void Bus::Connect(const char* address) {
  auto* pending = new PendingConnect{token_, this};
  // GIO keeps its own copy of the address, so both callers free theirs right after this returns.
  // The connection is not the process-wide shared one, which is what allows the destructor to
  // close it.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel_, OnConnected, pending);
}

void Bus::OnAddress(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingConnect> pending(static_cast<PendingConnect*>(data));
  GError* err = nullptr;
  auto* address = static_cast<gchar*>(g_task_propagate_pointer(G_TASK(res), &err));
  if (pending->alive.expired()) {  // the Bus is gone
    g_free(address);
    if (err != nullptr) g_error_free(err);
    return;
  }
  Bus* bus = pending->bus;
  if (address == nullptr) {
    bus->Fail(TakeError(err, "找不到总线地址").Wrap(std::string("连") + bus->Name()));
    return;
  }
  bus->Connect(address);
  g_free(address);
}

Bus::~Bus() {
  // The order matters: the token goes first, so that whatever the cancellation completes finds the
  // Bus expired.
  token_.reset();
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  for (unsigned id : watches_) g_bus_unwatch_name(id);
  if (connection_ != nullptr) {
    for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    // Must come before the close, which would otherwise emit "closed" into OnClosed with a
    // destroyed Bus.
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

const char* Bus::Name() const {
  return kind_ == BusKind::System ? "系统总线" : "会话总线";
}

void Bus::OnConnected(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingConnect> pending(static_cast<PendingConnect*>(data));
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_finish(res, &err);
  if (pending->alive.expired()) {  // the Bus is gone
    if (c != nullptr) {
      g_dbus_connection_close(c, nullptr, nullptr, nullptr);
      g_object_unref(c);
    }
    if (err != nullptr) g_error_free(err);
    return;
  }
  Bus* bus = pending->bus;
  if (c == nullptr) {
    bus->Fail(TakeError(err, "连不上").Wrap(std::string("连") + bus->Name()));
    return;
  }
  // With this on, GIO would end the whole process when the bus goes away; OnClosed records the
  // loss instead.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  bus->connection_ = c;
  g_signal_connect(c, "closed", G_CALLBACK(OnClosed), bus);
  // The list is moved out after connection_ is set, so a callback that calls WhenReady again is
  // served at once and does not alter the list being walked. Nothing here touches the Bus after
  // the loop, so a callback may also destroy it.
  auto waiting = std::exchange(bus->waiting_, {});
  for (auto& [ready, failed] : waiting) {
    if (ready) ready();
  }
}

// The error belongs to the emitter, so its text is copied and it is not freed; it is null when no
// error caused the close. connection_ stays set for the destructor to unwind.
void Bus::OnClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
  auto* bus = static_cast<Bus*>(self);
  std::string why = error != nullptr && error->message != nullptr ? error->message : "连接断了";
  bus->failed_ = Error(why).Wrap(std::string(bus->Name()) + "断开");
}

void Bus::Fail(Error e) {
  failed_ = e;
  auto waiting = std::exchange(waiting_, {});
  for (auto& [ready, failed] : waiting) {
    if (failed) failed(e);
  }
}

void Bus::WhenReady(std::function<void()> ready, std::function<void(const Error&)> failed) {
  // Checked before connection_, because after a disconnect both are set and the failure has to
  // win. Either callback may run before this returns.
  if (failed_) {
    if (failed) failed(*failed_);
    return;
  }
  if (connection_ != nullptr) {
    if (ready) ready();
    return;
  }
  waiting_.emplace_back(std::move(ready), std::move(failed));
}

unsigned Bus::Subscribe(const char* sender, const char* interface, const char* member,
                        const char* path, const char* arg0, SignalHandler handler) {
  // 0 means not subscribed, so call this once WhenReady has reported success. A null filter
  // argument matches anything. GIO owns the handler copy and deletes it through the last callback
  // when the subscription ends.
  if (connection_ == nullptr) return 0;
  unsigned id = g_dbus_connection_signal_subscribe(
      connection_, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
      new SignalHandler(std::move(handler)),
      [](gpointer p) { delete static_cast<SignalHandler*>(p); });
  subscriptions_.push_back(id);
  return id;
}

void Bus::Unsubscribe(unsigned id) {
  auto it = std::find(subscriptions_.begin(), subscriptions_.end(), id);
  // Unknown ids, the 0 of a failed Subscribe and a second call all end here.
  if (it == subscriptions_.end() || connection_ == nullptr) return;
  subscriptions_.erase(it);
  g_dbus_connection_signal_unsubscribe(connection_, id);
}

void Bus::Call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* args, const GVariantType* reply_type, int timeout_ms,
               std::function<void(Result<Variant>)> done) {
  if (connection_ == nullptr) {
    // A sent call consumes floating arguments, so they are consumed here as well: sinking and then
    // releasing frees a floating value and leaves one the caller holds unchanged. `done` then runs
    // before Call returns.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    done(failed_ ? *failed_ : Error(std::string(Name()) + "还没连上"));
    return;
  }
  g_dbus_connection_call(connection_, destination, path, interface, method, args, reply_type,
                         G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel_, OnReply,
                         new PendingCall{token_, std::move(done)});
}

void Bus::GetProperty(const char* destination, const char* path, const char* interface,
                      const char* property, std::function<void(Result<Variant>)> done) {
  // A timeout of -1 means GIO's default. The reply wraps the value in a variant inside a tuple,
  // and `done` gets it unwrapped: (<uint32 2>) arrives as uint32 2.
  Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), -1,
       [done = std::move(done)](Result<Variant> r) {
         if (!r.ok()) {
           done(r.error());
           return;
         }
         GVariant* inner = nullptr;
         g_variant_get(r->get(), "(v)", &inner);
         Variant value(inner);
         g_variant_unref(inner);
         done(std::move(value));
       });
}

unsigned Bus::WatchName(const char* name, std::function<void(bool owned)> changed) {
  if (connection_ == nullptr) return 0;
  // GIO also reports the current state once after the watch starts, so `changed` is called even if
  // the owner never changes.
  unsigned id = g_bus_watch_name_on_connection(
      connection_, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        static_cast<NameWatch*>(p)->changed(true);
      },
      [](GDBusConnection*, const gchar*, gpointer p) {
        static_cast<NameWatch*>(p)->changed(false);
      },
      new NameWatch{std::move(changed)}, [](gpointer p) { delete static_cast<NameWatch*>(p); });
  watches_.push_back(id);
  return id;
}

void Bus::Unwatch(unsigned id) {
  auto it = std::find(watches_.begin(), watches_.end(), id);
  if (it == watches_.end()) return;
  watches_.erase(it);
  // Needs no connection, as the id alone identifies the watch.
  g_bus_unwatch_name(id);
}

Result<GDBusConnection*> ConnectToSessionBusNow() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  // Serves both steps below through the shared `err`: the message is copied before the error is
  // cleared.
  auto failed = [&err](const char* prefix) {
    Error e(std::string(prefix) + (err != nullptr ? err->message : "原因不明"));
    g_clear_error(&err);
    return e;
  };
  if (address == nullptr) return failed("找不到会话总线：");
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (c == nullptr) return failed("连不上会话总线：");
  // The caller receives the only reference and has to release it.
  return c;
}

}  // namespace cvl::host::gtk
