#pragma once
// The idle time as the session counts it, for Wayland sessions: the X screen-saver
// extension sees only input to X clients, so typing in a native window would count
// as being away. Asks GNOME's idle monitor (org.gnome.Mutter.IdleMonitor, GetIdletime)
// and then the screen saver (org.freedesktop.ScreenSaver, GetSessionIdleTime), keeps
// to the first that answers, and logs once which one that is, or once that none does
// (the caller falls back to the X count then).
#include <gio/gio.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"

namespace cvl::host::gtk {

class SessionIdle {
 public:
  explicit SessionIdle(Logger* log) : log_(log) {}
  ~SessionIdle();
  SessionIdle(const SessionIdle&) = delete;
  SessionIdle& operator=(const SessionIdle&) = delete;

  // Any thread but the UI thread's own blocking is fine: one bus round trip.
  Result<Duration> Read() EXCLUDES(mu_);

 private:
  enum class Source { Unknown, Mutter, ScreenSaver, None };
  Result<Duration> askLocked(Source s) REQUIRES(mu_);

  Logger* const log_;
  Mutex mu_;
  GDBusConnection* conn_ GUARDED_BY(mu_) = nullptr;
  Source source_ GUARDED_BY(mu_) = Source::Unknown;
};

}  // namespace cvl::host::gtk
