/*
 * Asks the session bus how long the user has been idle, using one of two services. The first Read
 * connects and tries both in turn; source_ then records the outcome, and later calls go straight
 * to the chosen service or fail at once. mu_ is held across the blocking calls, so concurrent
 * readers wait for each other.
 */
#include "host/gtk/session_idle.h"

#include <string>

#include "host/gtk/bus.h"

namespace cvl::host::gtk {

namespace {
constexpr int kCallTimeoutMs = 2000;

const char* nameOf(bool mutter) {
  return mutter ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver";
}
}  // namespace

SessionIdle::~SessionIdle() {
  MutexLock l(mu_);
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// Needs conn_ to be set, and takes every source but Mutter for the screen saver, so Unknown and
// None must not get here. The services differ in unit: 1500 from Mutter is 1.5 seconds, from the
// screen saver 25 minutes.
Result<Duration> SessionIdle::askLocked(Source s) {
  const bool mutter = s == Source::Mutter;
  GError* err = nullptr;
  GVariant* reply =
      mutter ? g_dbus_connection_call_sync(conn_, "org.gnome.Mutter.IdleMonitor",
                                           "/org/gnome/Mutter/IdleMonitor/Core",
                                           "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
                                           G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE,
                                           kCallTimeoutMs, nullptr, &err)
             : g_dbus_connection_call_sync(conn_, "org.freedesktop.ScreenSaver",
                                           "/org/freedesktop/ScreenSaver",
                                           "org.freedesktop.ScreenSaver", "GetSessionIdleTime",
                                           nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                           kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    std::string text = std::string(nameOf(mutter)) + "：" + err->message;
    g_error_free(err);
    return Error(text);
  }
  Duration idle{};
  if (mutter) {
    guint64 ms = 0;
    g_variant_get(reply, "(t)", &ms);
    idle = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  } else {
    guint32 seconds = 0;  // the screen saver counts whole seconds
    g_variant_get(reply, "(u)", &seconds);
    idle = std::chrono::seconds(seconds);
  }
  g_variant_unref(reply);
  return idle;
}

Result<Duration> SessionIdle::Read() {
  MutexLock l(mu_);
  if (source_ == Source::None) return Error("会话报不出空闲时间");
  if (conn_ == nullptr) {
    auto c = ConnectToSessionBusNow();
    if (!c.ok()) {
      // A failed connection is final too: later calls stop at the check above, without connecting
      // or logging again.
      source_ = Source::None;
      if (log_ != nullptr) {
        log_->Warn("会话报不出空闲时间，空闲只算 X 窗口里的输入", {{"error", c.error()}});
      }
      return c.error();
    }
    conn_ = *c;
  }
  // Once chosen, a source is kept even when a call to it fails: the caller gets that error, and
  // the next Read asks the same service again.
  if (source_ != Source::Unknown) return askLocked(source_);
  std::string reasons;
  for (Source s : {Source::Mutter, Source::ScreenSaver}) {
    auto idle = askLocked(s);
    if (idle.ok()) {
      source_ = s;
      if (log_ != nullptr) {
        log_->Info("空闲时间从会话读取", {{"source", nameOf(s == Source::Mutter)}});
      }
      return idle;
    }
    // Both failures are joined into one text, so the log tells why each service was passed over.
    if (!reasons.empty()) reasons += "；";
    reasons += idle.error().text();
  }
  source_ = Source::None;
  if (log_ != nullptr) {
    log_->Warn("会话报不出空闲时间，空闲只算 X 窗口里的输入", {{"error", reasons}});
  }
  return Error(reasons);
}

}  // namespace cvl::host::gtk
