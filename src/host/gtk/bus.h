#pragma once
// One connection to a message bus (the system bus or the user's session bus), shared
// by every desktop service that speaks D-Bus. The connection is the host's own, not
// the process-wide one: a bus that goes away ends no process, and closing the
// application closes it. Everything here runs on the UI thread, whose main context
// delivers replies, signals and name changes; nothing is called back after the Bus
// is gone.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cvl::host::gtk {

enum class BusKind { System, Session };

// An owned GVariant reference (floating references are sunk).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
  Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

// A connection of its own to the session bus, made at once (it blocks), for a service
// that calls the bus from threads of its own rather than through a Bus on the UI
// thread. The caller owns the reference.
Result<GDBusConnection*> ConnectToSessionBusNow();

class Bus {
 public:
  // Starts connecting at once (the address from the environment, as every D-Bus
  // program finds it). Nothing here waits for the bus: the address lookup and the
  // connection both finish later on the creating thread's main context.
  explicit Bus(BusKind kind);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  BusKind kind() const { return kind_; }
  // "系统总线" or "会话总线", for log lines.
  const char* Name() const;

  // `ready` runs once the connection is up (at once when it is), or `failed` with the
  // reason when it cannot be made or was lost before.
  void WhenReady(std::function<void()> ready, std::function<void(const Error&)> failed);
  bool IsUp() const { return connection_ != nullptr; }
  // Null until up. For services of the host that export objects on the bus.
  GDBusConnection* connection() const { return connection_; }

  using SignalHandler = std::function<void(const Variant& params)>;
  // Subscribes to a signal (null fields match anything). Needs the connection up;
  // returns 0 otherwise. The subscription ends with Unsubscribe or with the Bus.
  unsigned Subscribe(const char* sender, const char* interface, const char* member,
                     const char* path, const char* arg0, SignalHandler handler);
  void Unsubscribe(unsigned id);

  // Calls a method; `done` runs with the reply (checked against `reply_type`) or the
  // error. Without a connection `done` runs at once with an error.
  void Call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* args, const GVariantType* reply_type, int timeout_ms,
            std::function<void(Result<Variant>)> done);
  // Reads one property (org.freedesktop.DBus.Properties.Get); `done` gets its value.
  void GetProperty(const char* destination, const char* path, const char* interface,
                   const char* property, std::function<void(Result<Variant>)> done);

  // Reports whether `name` has an owner, now (once the bus answered) and at every
  // change. Needs the connection up; returns 0 otherwise. Ends with Unwatch or with
  // the Bus.
  unsigned WatchName(const char* name, std::function<void(bool owned)> changed);
  void Unwatch(unsigned id);

 private:
  struct Token {};
  void Connect(const char* address);
  static void OnAddress(GObject*, GAsyncResult* res, gpointer data);
  static void OnConnected(GObject*, GAsyncResult* res, gpointer data);
  static void OnClosed(GDBusConnection*, gboolean, GError* error, gpointer self);
  void Fail(Error e);

  const BusKind kind_;
  std::shared_ptr<Token> token_ = std::make_shared<Token>();  // dropped: late replies are ignored
  GCancellable* cancel_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::optional<Error> failed_;
  std::vector<std::pair<std::function<void()>, std::function<void(const Error&)>>> waiting_;
  std::vector<unsigned> subscriptions_;
  std::vector<unsigned> watches_;
};

}  // namespace cvl::host::gtk
