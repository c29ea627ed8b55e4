#include "host/gtk/window_motion.h"

namespace cvl::host::gtk {

WindowMotion::WindowMotion(Owner& owner, Clock& clock)
    : owner_(owner), settle_(clock), move_loop_(clock) {}

WindowMotion::~WindowMotion() {
  Stop();
}

void WindowMotion::Stop() {
  settle_.Stop();
  move_loop_.Stop();
}

void WindowMotion::Configured(const GdkEventConfigure& e) {
  if (!have_geometry_) {
    have_geometry_ = true;
  } else {
    if (e.x != last_x_ || e.y != last_y_) moved_ = true;
    if (e.width != last_w_ || e.height != last_h_) resized_ = true;
  }
  last_x_ = e.x;
  last_y_ = e.y;
  last_w_ = e.width;
  last_h_ = e.height;
  if (moved_ || resized_) {
    // A move or resize has ended when the window has kept still for a moment.
    settle_.Start(std::chrono::milliseconds(200),
                  [this] { owner_.PostMotion([this]() REQUIRES(ui_thread) { Settle(); }); });
  }
}

void WindowMotion::Settle() {
  if (owner_.MotionWidget() == nullptr || in_move_loop_) return;  // the move loop reports its end
  bool moved = std::exchange(moved_, false);
  bool resized = std::exchange(resized_, false);
  if (moved) owner_.MotionEvent(WindowEvent::MoveEnded);
  if (resized) owner_.MotionEvent(WindowEvent::ResizeEnded);
}

void WindowMotion::Pressed(const GdkEventButton& e) {
  if (e.type == GDK_BUTTON_PRESS && e.button == 1) {
    have_press_ = true;
    press_ = e;
  }
}

void WindowMotion::Released(const GdkEventButton& e) {
  if (e.button == 1) have_press_ = false;
}

void WindowMotion::BeginMoveDrag() {
  GtkWidget* win = owner_.MotionWidget();
  if (!have_press_ || win == nullptr) return;
  have_press_ = false;
  in_move_loop_ = true;
  owner_.MotionNative(NativeEvent::Kind::MoveLoopEntered);
  gtk_window_begin_move_drag(GTK_WINDOW(win), 1, static_cast<int>(press_.x_root),
                             static_cast<int>(press_.y_root), press_.time);
  WatchMoveLoop();
}

void WindowMotion::WatchMoveLoop() {
  move_loop_.Start(std::chrono::milliseconds(100), [this] {
    owner_.PostMotion([this]() REQUIRES(ui_thread) {
      GtkWidget* win = owner_.MotionWidget();
      if (win == nullptr || !in_move_loop_) return;
      GdkWindow* gw = gtk_widget_get_window(win);
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
      GdkModifierType mask{};
      gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
      if (mask & GDK_BUTTON1_MASK) {
        WatchMoveLoop();  // still dragging
        return;
      }
      in_move_loop_ = false;
      moved_ = false;
      owner_.MotionNative(NativeEvent::Kind::MoveLoopLeft);
      owner_.MotionEvent(WindowEvent::MoveEnded);
    });
  });
}

}  // namespace cvl::host::gtk
