/*
 * Derives one locked-or-not state from two sources: logind's LockedHint on the system bus and the
 * screen saver's active state on the session bus. Start follows both; their callbacks run on the
 * UI thread, store what they learn in hint_ or active_, and call Update, which combines the two
 * and posts the listeners when the result changes. mu_ guards the state and failure reason of each
 * source, which Available reads. Stop makes callbacks that arrive later return without effect.
 */
#include "host/gtk/session_lock.h"

#include <unistd.h>

namespace cvl::host::gtk {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr int kCallTimeoutMs = 5000;

// "&o" borrows the string from the reply, so it is copied into the result before the reply can go
// away. The reply must have type (o), which the callers request.
std::string ObjectPath(const Variant& reply) {
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path != nullptr ? path : "";
}

}  // namespace

SessionLockState::SessionLockState(Executor& tasks, Logger* log) : tasks_(tasks), log_(log) {}

SessionLockState::~SessionLockState() = default;

// One working source is enough. While either is still being asked the error is provisional; only
// when both are missing does it give their reasons.
Status SessionLockState::Available() {
  MutexLock l(mu_);
  if (logind_ == Source::Present || screensaver_ == Source::Present) return Ok();
  if (logind_ == Source::Asking || screensaver_ == Source::Asking) {
    return Error("还在问桌面锁屏状态");
  }
  return Error("logind：" + logind_reason_ + "；屏保：" + screensaver_reason_);
}

// The listener isn't called for the current state, only for changes found after it was added.
void SessionLockState::OnChange(std::function<void()> listener) {
  MutexLock l(mu_);
  listeners_.push_back(std::move(listener));
}

void SessionLockState::Start(Bus& system, Bus& session) {
  ui_thread.AssertHeld();
  system_ = &system;
  session_ = &session;
  // Callbacks hold only a weak reference to this token. Its value is not read; what counts is
  // whether it still exists.
  alive_ = std::make_shared<bool>(true);
  std::weak_ptr<bool> alive = alive_;
  system.WhenReady(
      [this, alive] {
        ui_thread.AssertHeld();
        if (!alive.expired()) AskLogind();
      },
      [this, alive](const Error& e) {
        ui_thread.AssertHeld();
        if (!alive.expired()) LogindMissing(e);
      });
  session.WhenReady(
      [this, alive] {
        ui_thread.AssertHeld();
        if (!alive.expired()) WatchScreenSaver();
      },
      [this, alive](const Error& e) {
        ui_thread.AssertHeld();
        if (!alive.expired()) ScreenSaverMissing(e);
      });
}

// Cancels no call or subscription: dropping the token is what silences them. Callbacks test it on
// this same thread, so Stop cannot fall between a callback's test and its work.
void SessionLockState::Stop() {
  ui_thread.AssertHeld();
  alive_.reset();
}

void SessionLockState::AskLogind() {
  std::weak_ptr<bool> alive = alive_;
  system_->Call(kLogind, kLogindPath, kManager, "GetSessionByPID",
                g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"),
                kCallTimeoutMs, [this, alive](Result<Variant> r) {
                  ui_thread.AssertHeld();
                  if (alive.expired()) return;
                  if (r.ok()) {
                    WatchSession(ObjectPath(*r));
                    return;
                  }
                  // A program started outside the session (in a unit of the user's service
                  // manager, as desktops start programs now) belongs to no session: the user's
                  // graphical session is the one whose lock matters.
                  Error by_pid = r.error();
                  // by_pid travels through the fallback, so if a later call fails the reason given
                  // is still that of the first lookup.
                  system_->Call(
                      kLogind, kLogindPath, kManager, "GetUser",
                      g_variant_new("(u)", static_cast<guint32>(getuid())), G_VARIANT_TYPE("(o)"),
                      kCallTimeoutMs, [this, alive, by_pid](Result<Variant> user) {
                        ui_thread.AssertHeld();
                        if (alive.expired()) return;
                        if (!user.ok()) {
                          LogindMissing(by_pid);
                          return;
                        }
                        system_->GetProperty(
                            kLogind, ObjectPath(*user).c_str(), kUser, "Display",
                            [this, alive, by_pid](Result<Variant> display) {
                              ui_thread.AssertHeld();
                              if (alive.expired()) return;
                              // A property can arrive with another type than expected, and
                              // unpacking it with the wrong format is an error in GLib, so the
                              // type is tested first.
                              if (!display.ok() ||
                                  !g_variant_is_of_type(display->get(), G_VARIANT_TYPE("(so)"))) {
                                LogindMissing(by_pid);
                                return;
                              }
                              const gchar* path = nullptr;
                              g_variant_get(display->get(), "(&s&o)", nullptr, &path);
                              // The path "/" stands for no session. Any other path is copied by
                              // WatchSession before the reply that owns it is released.
                              if (path == nullptr || std::string_view(path) == "/") {
                                LogindMissing(Error("用户没有图形会话"));
                                return;
                              }
                              WatchSession(path);
                            });
                      });
                });
}

// Subscribes before the first read, so a change made between the two is not lost. The read is kept
// as a lambda because the signal handler may need it again.
void SessionLockState::WatchSession(const std::string& path) {
  std::weak_ptr<bool> alive = alive_;
  auto read = [this, alive, path] {
    ui_thread.AssertHeld();
    system_->GetProperty(kLogind, path.c_str(), kSession, "LockedHint",
                         [this, alive](Result<Variant> v) {
                           ui_thread.AssertHeld();
                           if (alive.expired()) return;
                           if (!v.ok() || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN)) {
                             LogindMissing(v.ok() ? Error("LockedHint 不是布尔值") : v.error());
                             return;
                           }
                           // The hint is stored before the source is marked Present, and the lock
                           // is released before Update, which takes mu_ itself.
                           hint_ = g_variant_get_boolean(v->get()) != FALSE;
                           {
                             MutexLock l(mu_);
                             logind_ = Source::Present;
                           }
                           Update();
                         });
  };
  system_->Subscribe(
      kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged", path.c_str(), kSession,
      [this, alive, read](const Variant& params) {
        ui_thread.AssertHeld();
        if (alive.expired() || !g_variant_is_of_type(params.get(), G_VARIANT_TYPE("(sa{sv}as)"))) {
          return;
        }
        // Child 1 maps changed properties to their new values; child 2 lists properties that
        // changed without a value being sent. Both are new references and must be released.
        GVariant* changed = g_variant_get_child_value(params.get(), 1);
        GVariant* invalidated = g_variant_get_child_value(params.get(), 2);
        gboolean hint = FALSE;
        bool has = g_variant_lookup(changed, "LockedHint", "b", &hint);
        bool stale = false;
        const gchar** names = g_variant_get_strv(invalidated, nullptr);
        for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
          stale |= std::string_view(names[i]) == "LockedHint";
        }
        // Frees only the array: the strings belong to `invalidated`, so they must be compared
        // before that is released.
        g_free(names);
        g_variant_unref(changed);
        g_variant_unref(invalidated);
        // A value in the signal is used directly; a bare name costs a new read. Until the first
        // read has succeeded, Update ignores the hint.
        if (has) {
          hint_ = hint != FALSE;
          Update();
        } else if (stale) {
          read();
        }
      });
  read();
}

// Clears the hint as well, so a session last seen locked doesn't stay locked on logind's word once
// it can't be read.
void SessionLockState::LogindMissing(const Error& e) {
  hint_ = false;
  {
    MutexLock l(mu_);
    logind_ = Source::Missing;
    logind_reason_ = e.text();
  }
  Update();
}

// The signal only updates active_. The source becomes Present through a successful GetActive, so a
// signal arriving before that reply has no effect on the result yet.
void SessionLockState::WatchScreenSaver() {
  std::weak_ptr<bool> alive = alive_;
  session_->Subscribe(
      kScreenSaver, kScreenSaver, "ActiveChanged", nullptr, nullptr,
      [this, alive](const Variant& params) {
        ui_thread.AssertHeld();
        if (alive.expired() || !g_variant_is_of_type(params.get(), G_VARIANT_TYPE("(b)"))) {
          return;
        }
        gboolean on = FALSE;
        g_variant_get(params.get(), "(b)", &on);
        active_ = on != FALSE;
        Update();
      });
  // A screen saver that starts later (or again) is asked when it appears.
  session_->WatchName(kScreenSaver, [this, alive](bool owned) {
    ui_thread.AssertHeld();
    if (alive.expired()) return;
    // If the service goes away while active, its last state must not linger: the session then
    // counts as locked only if logind says so.
    if (!owned) {
      active_ = false;
      ScreenSaverMissing(Error("会话总线上没有屏保服务"));
      return;
    }
    session_->Call(kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive", nullptr,
                   G_VARIANT_TYPE("(b)"), kCallTimeoutMs, [this, alive](Result<Variant> r) {
                     ui_thread.AssertHeld();
                     if (alive.expired()) return;
                     if (!r.ok()) {
                       active_ = false;
                       ScreenSaverMissing(r.error());
                       return;
                     }
                     gboolean on = FALSE;
                     g_variant_get(r->get(), "(b)", &on);
                     active_ = on != FALSE;
                     {
                       MutexLock l(mu_);
                       screensaver_ = Source::Present;
                     }
                     Update();
                   });
  });
}

void SessionLockState::ScreenSaverMissing(const Error& e) {
  {
    MutexLock l(mu_);
    screensaver_ = Source::Missing;
    screensaver_reason_ = e.text();
  }
  Update();
}

// Runs after every change to a source or its value, on the UI thread, where hint_ and active_ are
// written.
void SessionLockState::Update() {
  bool locked;
  bool unknown = false;
  std::string reason;
  std::vector<std::function<void()>> listeners;
  {
    MutexLock l(mu_);
    // Either source suffices, but only once Present: a true hint from logind while it is still
    // Asking counts as unlocked.
    locked = (logind_ == Source::Present && hint_) || (screensaver_ == Source::Present && active_);
    // Waits until both sources are Missing, so one slow answer causes no early warning; logged_
    // keeps it to a single one.
    if (logind_ == Source::Missing && screensaver_ == Source::Missing && !logged_) {
      logged_ = unknown = true;
      reason = "logind：" + logind_reason_ + "；屏保：" + screensaver_reason_;
    }
    // exchange returns the previous state: false to true copies the listeners, true to true leaves
    // the copy empty and nobody is told.
    if (locked_.exchange(locked) != locked) listeners = listeners_;
  }
  if (unknown && log_ != nullptr) {
    log_->Warn("读不到锁屏状态，当作从不锁屏", {{"reason", reason}});
  }
  // Posted after mu_ is released, from the copy. Listeners receive no value, so one that runs late
  // has to look up the state itself.
  for (auto& f : listeners) tasks_.Post(f);
}

}  // namespace cvl::host::gtk
