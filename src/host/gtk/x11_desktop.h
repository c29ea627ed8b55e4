#pragma once
// The native desktop calls on X11, through a connection of their own so any thread
// may make them without touching the UI thread's connection. X errors on that
// connection (a window that went away between two requests) are trapped here and
// show as the failing call's result; they never reach the process-wide handler,
// which may end the process.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/host.h"

typedef struct _XDisplay Display;

namespace cvl::host::gtk {

class X11Desktop final : public Desktop {
 public:
  // `display_name` empty: $DISPLAY.
  static Result<std::unique_ptr<X11Desktop>> Open(const std::string& display_name);
  ~X11Desktop() override;

  // How to show one of our own windows without activating it (on the UI thread, with
  // the toolkit's knowledge); returns false when the handle is not ours.
  void SetOwnShow(std::function<bool(NativeHandle)> f) { own_show_ = std::move(f); }

  // The popup that holds pointer and keyboard counts as the foreground while it does.
  NativeHandle ForegroundWindow() override;
  // The application's popup that holds pointer and keyboard now, 0 when none (UI thread).
  void SetHeldPopup(NativeHandle w) { held_popup_ = w; }
  // Brings forward the window of another program at a point of the root window
  // (physical pixels), as a press there would have done; nothing where no managed
  // window is.
  void ActivateAt(Point physical);
  bool SetForegroundWindow(NativeHandle w) override;
  bool IsWindow(NativeHandle w) override;
  bool IsWindowVisible(NativeHandle w) override;
  std::int64_t WindowProcessId(NativeHandle w) override;
  std::int64_t CurrentProcessId() override;
  Result<Point> PointerPosition() override;
  // Answers an error until the application said the display reports motion.
  Status WatchPointerMotion(std::function<void()> listener) override;
  // The application, once at start, before anyone watches: whether PointerMoved will
  // be called.
  void SetReportsPointerMotion(bool on);
  // The application's filter calls this (on the UI thread) for each motion of the
  // pointer; the listeners run inside it.
  void PointerMoved();
  // The session's own count when a source is set and answers (a Wayland session,
  // where the X count misses input to native windows), else the X screen-saver
  // extension's.
  Result<Duration> IdleTime() override;
  // Once, before anyone asks for the idle time.
  void SetIdleSource(std::function<Result<Duration>()> source) { idle_source_ = std::move(source); }
  Status MoveWindow(NativeHandle w, Point physical_top_left) override;
  Status ShowWithoutActivating(NativeHandle w) override;
  Result<bool> IsFullscreenOn(NativeHandle w, const Screen& screen) override;
  // Every change of `_NET_ACTIVE_WINDOW`, as the window manager writes it. Never the
  // null window, and a rewrite with the same value is no change.
  Status WatchForeground(std::function<void(NativeHandle)> listener) override;
  // X11 knows no exclusive full-screen mode nor presentation settings that another
  // program could read: `busy` when the active window is full-screen, never `exclusive`.
  Result<PresentationState> Presentation() override;
  // Answers an error until the application follows the clients, and where no window
  // manager that keeps a list of clients runs: new windows go unseen there.
  Status WatchFullscreenChanges(std::function<void()> listener) override;
  // The application, once at start on the UI thread: `follow` is handed the window
  // manager's list of clients now and after each change of it, and the application
  // calls FullscreenMayHaveChanged when one of them changes.
  void FollowClients(std::function<void(const std::vector<unsigned long>&)> follow);
  // The listeners of WatchFullscreenChanges run inside it; any thread.
  void FullscreenMayHaveChanged();

  // The application's filter on the root window calls this (on the UI thread) for each
  // property change there; the foreground and full-screen listeners run inside it.
  void RootPropertyChanged(unsigned long atom);

  // The owner of the compositing manager's selection, asked on this connection.
  bool IsCompositing() override;
  Status WatchCompositing(std::function<void(bool)> listener) override;
  // The application calls this (on the UI thread) when the toolkit saw a compositing
  // manager start or stop; the listeners run inside it, once per real change.
  void CompositingChanged(bool on);

  // Moves one of the application's own mapped windows: one request, flushed, with no
  // round trip, so a caller on any thread never waits for the display. The caller
  // keeps the window alive until Sync has returned.
  void MoveOwnWindow(NativeHandle w, Point physical_top_left);
  // Waits until the display has carried out every request made on this connection,
  // so requests on other connections made afterwards come after them.
  void Sync();

 private:
  X11Desktop() = default;
  NativeHandle ForegroundLocked() REQUIRES(mu_);
  bool ViewableLocked(NativeHandle w) REQUIRES(mu_);
  NativeHandle ActiveLocked() REQUIRES(mu_);
  std::vector<unsigned long> Property32Locked(NativeHandle w, unsigned long property,
                                              unsigned long type) REQUIRES(mu_);
  bool HasEwmhLocked() REQUIRES(mu_);

  // Every atom the calls use, interned in one round trip at Open.
  struct Atoms {
    unsigned long active_window = 0, supporting_wm_check = 0, client_list = 0, wm_pid = 0,
                  wm_state = 0, wm_state_fullscreen = 0, wm_user_time = 0, client_list_stacking = 0;
  };

  std::function<Result<Duration>()> idle_source_;  // set before use, then only read
  Mutex mu_;
  Display* dpy_ GUARDED_BY(mu_) = nullptr;
  Atoms atoms_;  // set once at Open
  std::vector<std::function<void(NativeHandle)>> foreground_listeners_ GUARDED_BY(mu_);
  NativeHandle last_active_ GUARDED_BY(mu_) = 0;
  std::function<bool(NativeHandle)> own_show_;
  std::atomic<NativeHandle> held_popup_{0};
  std::vector<std::function<void(bool)>> compositing_listeners_ GUARDED_BY(mu_);
  int last_compositing_ GUARDED_BY(mu_) = -1;  // unknown until the first report
  // Apart from mu_, which waits on round trips: motion comes on the UI thread, often.
  Mutex motion_mu_;
  bool reports_motion_ GUARDED_BY(motion_mu_) = false;
  std::vector<std::function<void()>> motion_listeners_ GUARDED_BY(motion_mu_);
  // Apart from mu_ too: changes are told on the UI thread, which must not wait for a
  // round trip of another thread.
  Mutex fullscreen_mu_;
  std::function<void(const std::vector<unsigned long>&)> follow_clients_ GUARDED_BY(fullscreen_mu_);
  std::vector<std::function<void()>> fullscreen_listeners_ GUARDED_BY(fullscreen_mu_);
};

}  // namespace cvl::host::gtk
