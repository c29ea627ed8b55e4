#pragma once
// Whether the user's session is locked, from what the desktop says over D-Bus:
// logind's LockedHint of this session (system bus) and the screen saver's GetActive
// (org.freedesktop.ScreenSaver on the session bus), kept current by their change
// signals. Under X11 a lock screen leaves pointer reads working, so nothing else
// tells. With neither source the session counts as never locked, and that is logged
// once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/gtk/bus.h"
#include "host/gtk/ui_thread.h"
#include "host/lock_state.h"

namespace cvl::host::gtk {

class SessionLockState final : public LockState {
 public:
  // Change listeners run on tasks of `tasks`.
  SessionLockState(Executor& tasks, Logger* log);
  ~SessionLockState() override;

  Status Available() override;
  bool IsLocked() override { return locked_.load(); }
  void OnChange(std::function<void()> listener) override;

  // UI thread: starts asking both buses; answers and changes arrive there.
  void Start(Bus& system, Bus& session);
  // UI thread: stops listening (before the buses go).
  void Stop();
  // UI thread: what each source last said, for callers that must know a report that
  // changed nothing has arrived.
  bool LockedByLogind() const {
    ui_thread.AssertHeld();
    return hint_;
  }
  bool LockedByScreenSaver() const {
    ui_thread.AssertHeld();
    return active_;
  }

 private:
  enum class Source { Asking, Present, Missing };
  void AskLogind() REQUIRES(ui_thread);
  void WatchSession(const std::string& path) REQUIRES(ui_thread);
  void LogindMissing(const Error& e) REQUIRES(ui_thread);
  void WatchScreenSaver() REQUIRES(ui_thread);
  void ScreenSaverMissing(const Error& e) REQUIRES(ui_thread);
  // Recomputes the answer; tells listeners of a change.
  void Update() REQUIRES(ui_thread);

  Executor& tasks_;
  Logger* const log_;
  std::atomic<bool> locked_{false};

  Bus* system_ GUARDED_BY(ui_thread) = nullptr;
  Bus* session_ GUARDED_BY(ui_thread) = nullptr;
  std::shared_ptr<bool> alive_ GUARDED_BY(ui_thread);
  bool hint_ GUARDED_BY(ui_thread) = false;
  bool active_ GUARDED_BY(ui_thread) = false;
  bool logged_ GUARDED_BY(ui_thread) = false;

  Mutex mu_;
  Source logind_ GUARDED_BY(mu_) = Source::Asking;
  Source screensaver_ GUARDED_BY(mu_) = Source::Asking;
  std::string logind_reason_ GUARDED_BY(mu_);
  std::string screensaver_reason_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> listeners_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
