#pragma once
// How a window's moves and resizes end: a configure settle (the window kept still for a
// moment) and the window manager's move loop begun from a drag region, whose end is
// found by watching the primary button.
#include <gtk/gtk.h>

#include <functional>

#include "base/clock.h"
#include "host/host.h"

namespace cvl::host::gtk {

class WindowMotion {
 public:
  class Owner {
   public:
    // UI thread.
    virtual void MotionEvent(WindowEvent e) = 0;
    virtual void MotionNative(NativeEvent::Kind kind) = 0;
    // The window's toplevel; null once it is closed.
    virtual GtkWidget* MotionWidget() = 0;
    // Runs `f` later on the UI thread, if the window still exists then.
    virtual void PostMotion(std::function<void()> f) = 0;

   protected:
    ~Owner() = default;
  };

  WindowMotion(Owner& owner, Clock& clock);
  ~WindowMotion();
  WindowMotion(const WindowMotion&) = delete;
  WindowMotion& operator=(const WindowMotion&) = delete;

  // --- UI thread ---
  void Configured(const GdkEventConfigure& e);
  void Pressed(const GdkEventButton& e);
  void Released(const GdkEventButton& e);
  // Whether the primary button is down in the page.
  bool pressed() const { return have_press_; }
  // Begins the window manager's move from the press a drag region got; nothing
  // without one.
  void BeginMoveDrag();
  // The window is going: no timer runs any more.
  void Stop();

 private:
  void Settle();
  void WatchMoveLoop();

  Owner& owner_;
  bool have_press_ = false;
  GdkEventButton press_{};
  bool have_geometry_ = false;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  bool moved_ = false, resized_ = false;
  bool in_move_loop_ = false;
  Timer settle_;
  Timer move_loop_;
};

}  // namespace cvl::host::gtk
