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
  bool LockedByLogind() const { return hint_; }
  bool LockedByScreenSaver() const { return active_; }

 private:
  enum class Source { Asking, Present, Missing };
  void AskLogind();
  void WatchSession(const std::string& path);
  void LogindMissing(const Error& e);
  void WatchScreenSaver();
  void ScreenSaverMissing(const Error& e);
  void Update();  // recomputes the answer; tells listeners of a change

  Executor& tasks_;
  Logger* const log_;
  std::atomic<bool> locked_{false};

  // UI thread only.
  Bus* system_ = nullptr;
  Bus* session_ = nullptr;
  std::shared_ptr<bool> alive_;
  bool hint_ = false;
  bool active_ = false;
  bool logged_ = false;

  Mutex mu_;
  Source logind_ GUARDED_BY(mu_) = Source::Asking;
  Source screensaver_ GUARDED_BY(mu_) = Source::Asking;
  std::string logind_reason_ GUARDED_BY(mu_);
  std::string screensaver_reason_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> listeners_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
