#pragma once
// How a window's moves and resizes end: a configure settle (the window kept still for a
// moment) and the window manager's move loop begun from a drag region, whose end is
// found by watching the primary button. A window may carry the drag out itself instead:
// it takes the pointer, follows every motion, and reports the end once the window
// manager has put the window where the pointer let go.
//
// Moves made straight to the display from another thread (the pet's frames, sixty a
// second) come back as as many configures, each waking the UI thread for nothing: the
// window stops listening for them while such moves come, and listens again once they
// have stopped for a moment, or before anything else changes its size, place, mapping
// or drag. Then it tells the toolkit where the window is, as the window manager would.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/timer.h"
#include "host/gtk/ui_thread.h"
#include "host/host.h"

namespace cvl::host::gtk {

class WindowMotion {
 public:
  class Owner {
   public:
    virtual void MotionEvent(WindowEvent e) REQUIRES(ui_thread) = 0;
    virtual void MotionNative(NativeEvent::Kind kind) REQUIRES(ui_thread) = 0;
    // The window's toplevel; null once it is closed.
    virtual GtkWidget* MotionWidget() REQUIRES(ui_thread) = 0;
    // Runs `f` later on the UI thread, if the window still exists then. Any thread.
    virtual void PostMotion(std::function<void()> f) = 0;

   protected:
    ~Owner() = default;
  };

  // `host_drag`: drags from a drag region are carried out here, not by the window
  // manager.
  WindowMotion(Owner& owner, Clock& clock, bool host_drag = false);
  ~WindowMotion();
  WindowMotion(const WindowMotion&) = delete;
  WindowMotion& operator=(const WindowMotion&) = delete;

  void Configured(const GdkEventConfigure& e) REQUIRES(ui_thread);
  void Pressed(const GdkEventButton& e) REQUIRES(ui_thread);
  void Released(const GdkEventButton& e) REQUIRES(ui_thread);
  // Whether the primary button is down in the page.
  bool pressed() const REQUIRES(ui_thread) { return have_press_; }
  // Begins the window manager's move from the press a drag region got; nothing
  // without one.
  void BeginMoveDrag() REQUIRES(ui_thread);
  // The pointer while this window holds it for a drag; true when the event was the
  // drag's (nobody else should see it then).
  bool PointerMoved(const GdkEventMotion& e) REQUIRES(ui_thread);
  bool PointerReleased(const GdkEventButton& e) REQUIRES(ui_thread);
  void GrabBroken() REQUIRES(ui_thread);
  // A move was handed to the display directly. Any thread.
  void MovedDirectly();
  // How many there were, for the configures they cause. Any thread.
  std::uint64_t DirectMoves() const { return direct_moves_.load(std::memory_order_relaxed); }
  // Listens for the window's configures again, if it stopped for direct moves, and
  // brings the toolkit's idea of the window's place up to date. Before changing the
  // window's size, place or mapping, or beginning a drag.
  void ListenAgain() REQUIRES(ui_thread);
  // The window is going: no timer runs any more. Any thread.
  void Stop();

 private:
  // The settle timer ran out: the window settles if it kept still since, else the timer
  // runs on to the new end of the quiet period.
  void SettleDue() REQUIRES(ui_thread);
  void ArmSettle(Duration delay) REQUIRES(ui_thread);
  void Settle() REQUIRES(ui_thread);
  void WatchMoveLoop() REQUIRES(ui_thread);
  bool BeginHostDrag(GtkWidget* win) REQUIRES(ui_thread);
  // Ends the host's drag with the window at `x`, `y` (the toolkit's units).
  void Drop(int x, int y) REQUIRES(ui_thread);
  void DropLanded() REQUIRES(ui_thread);
  void ReportDrop() REQUIRES(ui_thread);
  void StopListening() REQUIRES(ui_thread);
  // Looks every so often whether direct moves still come; listens again once not.
  void WatchDirectMoves();

  Owner& owner_;
  Clock& clock_;
  bool have_press_ GUARDED_BY(ui_thread) = false;
  GdkEventButton press_ GUARDED_BY(ui_thread){};
  bool have_geometry_ GUARDED_BY(ui_thread) = false;
  int last_x_ GUARDED_BY(ui_thread) = 0;
  int last_y_ GUARDED_BY(ui_thread) = 0;
  int last_w_ GUARDED_BY(ui_thread) = 0;
  int last_h_ GUARDED_BY(ui_thread) = 0;
  bool moved_ GUARDED_BY(ui_thread) = false;
  bool resized_ GUARDED_BY(ui_thread) = false;
  bool in_move_loop_ GUARDED_BY(ui_thread) = false;
  const bool host_drag_;
  bool in_host_drag_ GUARDED_BY(ui_thread) = false;
  int grab_dx_ GUARDED_BY(ui_thread) = 0;  // the pointer's offset into the window
  int grab_dy_ GUARDED_BY(ui_thread) = 0;
  int drag_x_ GUARDED_BY(ui_thread) = 0;  // where the drag last put the window
  int drag_y_ GUARDED_BY(ui_thread) = 0;
  // A drop the window manager has not carried out yet.
  bool drop_pending_ GUARDED_BY(ui_thread) = false;
  // A window that moves many times a second (the pet's frames) configures as often: the
  // quiet period's end moves on with each configure, but the timer is armed once per
  // period, not once per configure.
  MonoTime settle_at_ GUARDED_BY(ui_thread){};
  bool settle_armed_ GUARDED_BY(ui_thread) = false;
  // Direct moves: how many were made, how many the last look saw, whether the UI
  // thread was asked to stop listening, and whether it did.
  std::atomic<std::uint64_t> direct_moves_{0};
  std::atomic<std::uint64_t> direct_moves_seen_{0};
  std::atomic<bool> quiet_asked_{false};
  bool quiet_ GUARDED_BY(ui_thread) = false;
  Timer settle_;
  Timer move_loop_;
  Timer drop_;
  Timer direct_watch_;
};

}  // namespace cvl::host::gtk
