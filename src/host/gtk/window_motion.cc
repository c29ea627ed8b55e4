#include "host/gtk/window_motion.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// Xlib's macros collide with our names.
#undef Status
#undef Bool

namespace cvl::host::gtk {

namespace {

// How long a drop waits for the window manager to carry out the last move before it is
// reported anyway (a manager may refuse or adjust the place).
constexpr std::chrono::milliseconds kDropWait{500};
// A move or resize has ended when the window has kept still this long.
constexpr std::chrono::milliseconds kSettleAfter{200};
// How often a window that stopped listening for its configures looks whether direct
// moves still come: a few looks a second cost less than sixty configures.
constexpr std::chrono::milliseconds kDirectMovesLook{250};

}  // namespace

WindowMotion::WindowMotion(Owner& owner, Clock& clock, bool host_drag)
    : owner_(owner),
      clock_(clock),
      host_drag_(host_drag),
      settle_(clock),
      move_loop_(clock),
      drop_(clock),
      direct_watch_(clock) {}

WindowMotion::~WindowMotion() {
  Stop();
}

void WindowMotion::Stop() {
  settle_.Stop();
  move_loop_.Stop();
  drop_.Stop();
  direct_watch_.Stop();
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
  if (drop_pending_ && e.x == drag_x_ && e.y == drag_y_) DropLanded();
  if (moved_ || resized_) {
    settle_at_ = clock_.Monotonic() + kSettleAfter;
    if (!settle_armed_) ArmSettle(kSettleAfter);
  }
}

void WindowMotion::ArmSettle(Duration delay) {
  settle_armed_ = true;
  settle_.Start(delay,
                [this] { owner_.PostMotion([this]() REQUIRES(ui_thread) { SettleDue(); }); });
}

void WindowMotion::SettleDue() {
  settle_armed_ = false;
  Duration left = settle_at_ - clock_.Monotonic();
  if (left > Duration::zero()) {
    ArmSettle(left);
    return;
  }
  Settle();
}

void WindowMotion::Settle() {
  // A move loop or a drag reports its own end; direct moves still coming have not ended
  // (their configures were not listened to): listening again brings the next configure.
  if (owner_.MotionWidget() == nullptr || in_move_loop_ || in_host_drag_ || drop_pending_ ||
      quiet_) {
    return;
  }
  bool moved = std::exchange(moved_, false);
  bool resized = std::exchange(resized_, false);
  if (moved) owner_.MotionEvent(WindowEvent::MoveEnded);
  if (resized) owner_.MotionEvent(WindowEvent::ResizeEnded);
}

void WindowMotion::Pressed(const GdkEventButton& e) {
  if (e.type == GDK_BUTTON_PRESS && e.button == 1) {
    have_press_ = true;
    press_ = e;
    // The event's axes belong to the event, which is freed once it has been handled;
    // the copy kept for a later grab must not point at them.
    press_.axes = nullptr;
  }
}

void WindowMotion::Released(const GdkEventButton& e) {
  if (e.button == 1) have_press_ = false;
}

void WindowMotion::BeginMoveDrag() {
  GtkWidget* win = owner_.MotionWidget();
  if (!have_press_ || win == nullptr) return;
  // The drag's end is found from the configures.
  ListenAgain();
  have_press_ = false;
  if (host_drag_ && !in_host_drag_ && !drop_pending_ && BeginHostDrag(win)) return;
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

namespace cvl::host::gtk {

bool WindowMotion::BeginHostDrag(GtkWidget* win) {
  GdkWindow* gw = gtk_widget_get_window(win);
  if (gw == nullptr || !gtk_widget_get_mapped(win)) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
  // The press that began it: the grab is the user's, from the time of that press.
  GdkEvent* press = gdk_event_copy(reinterpret_cast<GdkEvent*>(&press_));
  GdkGrabStatus grabbed = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr,
                                        press, nullptr, nullptr);
  gdk_event_free(press);
  if (grabbed != GDK_GRAB_SUCCESS) return false;  // the window manager's move then
  int x = 0, y = 0;
  // Where the window really is (a round trip): the press is relative to that.
  gtk_window_get_position(GTK_WINDOW(win), &x, &y);
  grab_dx_ = static_cast<int>(press_.x_root) - x;
  grab_dy_ = static_cast<int>(press_.y_root) - y;
  drag_x_ = x;
  drag_y_ = y;
  in_host_drag_ = true;
  owner_.MotionNative(NativeEvent::Kind::MoveLoopEntered);
  return true;
}

bool WindowMotion::PointerMoved(const GdkEventMotion& e) {
  if (!in_host_drag_) return false;
  GtkWidget* win = owner_.MotionWidget();
  if (win == nullptr) return true;
  int x = static_cast<int>(e.x_root) - grab_dx_;
  int y = static_cast<int>(e.y_root) - grab_dy_;
  if (x != drag_x_ || y != drag_y_) {
    drag_x_ = x;
    drag_y_ = y;
    gtk_window_move(GTK_WINDOW(win), x, y);
  }
  return true;
}

bool WindowMotion::PointerReleased(const GdkEventButton& e) {
  if (!in_host_drag_ || e.button != 1) return in_host_drag_;
  Drop(static_cast<int>(e.x_root) - grab_dx_, static_cast<int>(e.y_root) - grab_dy_);
  return true;
}

void WindowMotion::GrabBroken() {
  // Another grab took the pointer (a menu, the window manager): the drag ends where it
  // got to.
  if (in_host_drag_) Drop(drag_x_, drag_y_);
}

void WindowMotion::Drop(int x, int y) {
  GtkWidget* win = owner_.MotionWidget();
  in_host_drag_ = false;
  if (win != nullptr) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(win)));
  }
  drag_x_ = x;
  drag_y_ = y;
  // Asked even when the last motion asked for the same place: a placement of the
  // shell's may have moved the window since.
  if (win != nullptr) gtk_window_move(GTK_WINDOW(win), x, y);
  // The move reaches the window manager as a request: the end is told once the window
  // is there, so whoever reads its place then reads the drop.
  bool there = have_geometry_ && last_x_ == x && last_y_ == y;
  if (win == nullptr || there) {
    ReportDrop();
    return;
  }
  drop_pending_ = true;
  drop_.Start(kDropWait,
              [this] { owner_.PostMotion([this]() REQUIRES(ui_thread) { DropLanded(); }); });
}

void WindowMotion::DropLanded() {
  // Only once: the window got there, or the wait ran out, whichever came first.
  if (!std::exchange(drop_pending_, false)) return;
  drop_.Stop();
  ReportDrop();
}

void WindowMotion::ReportDrop() {
  moved_ = false;
  owner_.MotionNative(NativeEvent::Kind::MoveLoopLeft);
  owner_.MotionEvent(WindowEvent::MoveEnded);
}

}  // namespace cvl::host::gtk

namespace cvl::host::gtk {

void WindowMotion::MovedDirectly() {
  direct_moves_.fetch_add(1, std::memory_order_relaxed);
  if (quiet_asked_.exchange(true)) return;
  owner_.PostMotion([this]() REQUIRES(ui_thread) { StopListening(); });
}

void WindowMotion::StopListening() {
  GtkWidget* win = owner_.MotionWidget();
  GdkWindow* gw = win != nullptr ? gtk_widget_get_window(win) : nullptr;
  // Asked again since (or listening already ended): nothing to do.
  if (quiet_ || !quiet_asked_.load() || gw == nullptr) return;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  gdk_x11_display_error_trap_push(gd);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, GDK_WINDOW_XID(gw), &a) != 0) {
    // The toolkit's own selection, less the configures (and the rest of the window's
    // structure news: nothing else changes it while this lasts).
    XSelectInput(d, GDK_WINDOW_XID(gw), a.your_event_mask & ~StructureNotifyMask);
    quiet_ = true;
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  if (!quiet_) {
    quiet_asked_ = false;
    return;
  }
  direct_moves_seen_ = direct_moves_.load();
  WatchDirectMoves();
}

void WindowMotion::WatchDirectMoves() {
  direct_watch_.Start(kDirectMovesLook, [this] {
    std::uint64_t now = direct_moves_.load();
    if (direct_moves_seen_.exchange(now) != now) {
      WatchDirectMoves();
      return;
    }
    owner_.PostMotion([this]() REQUIRES(ui_thread) { ListenAgain(); });
  });
}

void WindowMotion::ListenAgain() {
  // A direct move from now on asks again.
  quiet_asked_ = false;
  if (!quiet_) return;
  quiet_ = false;
  direct_watch_.Stop();
  GtkWidget* win = owner_.MotionWidget();
  GdkWindow* gw = win != nullptr ? gtk_widget_get_window(win) : nullptr;
  if (gw == nullptr) return;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  const ::Window xw = GDK_WINDOW_XID(gw);
  gdk_x11_display_error_trap_push(gd);
  XWindowAttributes a{};
  ::Window child = 0;
  int x = 0, y = 0;
  if (XGetWindowAttributes(d, xw, &a) != 0) {
    XSelectInput(d, xw, a.your_event_mask | StructureNotifyMask);
    // Where the window is now, told the way a window manager tells a move it made: a
    // configure sent to the window's own client, in the root's coordinates.
    if (XTranslateCoordinates(d, xw, a.root, 0, 0, &x, &y, &child) != 0) {
      XEvent e{};
      e.xconfigure.type = ConfigureNotify;
      e.xconfigure.display = d;
      e.xconfigure.event = xw;
      e.xconfigure.window = xw;
      e.xconfigure.x = x;
      e.xconfigure.y = y;
      e.xconfigure.width = a.width;
      e.xconfigure.height = a.height;
      e.xconfigure.border_width = a.border_width;
      e.xconfigure.above = 0;
      e.xconfigure.override_redirect = a.override_redirect;
      XSendEvent(d, xw, False, NoEventMask, &e);
      XFlush(d);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
}

}  // namespace cvl::host::gtk
