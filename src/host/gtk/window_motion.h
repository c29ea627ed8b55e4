#pragma once
// How a window's moves and resizes end: a configure settle (the window kept still for a
// moment) and the window manager's move loop begun from a drag region, whose end is
// found by watching the primary button.
#include <gtk/gtk.h>

#include <functional>

#include "base/clock.h"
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

  WindowMotion(Owner& owner, Clock& clock);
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
  // The window is going: no timer runs any more. Any thread.
  void Stop();

 private:
  void Settle() REQUIRES(ui_thread);
  void WatchMoveLoop() REQUIRES(ui_thread);

  Owner& owner_;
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
  Timer settle_;
  Timer move_loop_;
};

}  // namespace cvl::host::gtk
