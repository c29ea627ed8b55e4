#include "host/gtk/gtk_window.h"

#include "host/gtk/gtk_app.h"
#include "host/gtk/screens.h"
#include "host/input_region.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

// Xlib's macros collide with our names.
#undef Status
#undef Bool

namespace cvl::host::gtk {

namespace {

GdkWindowTypeHint TypeHint(WindowTypeHint hint) {
  switch (hint) {
    case WindowTypeHint::Dialog:
      return GDK_WINDOW_TYPE_HINT_DIALOG;
    case WindowTypeHint::Utility:
      return GDK_WINDOW_TYPE_HINT_UTILITY;
    case WindowTypeHint::PopupMenu:
      return GDK_WINDOW_TYPE_HINT_POPUP_MENU;
    case WindowTypeHint::Notification:
      return GDK_WINDOW_TYPE_HINT_NOTIFICATION;
    case WindowTypeHint::Normal:
      break;
  }
  return GDK_WINDOW_TYPE_HINT_NORMAL;
}

}  // namespace

// ---------------------------------------------------------------- any thread

GtkWin::GtkWin(GtkApp& app, WindowOptions opts)
    : app_(app),
      name_(opts.name),
      opts_(std::move(opts)),
      web_(*this, app.contexts(), opts_, name_, app.logger()),
      motion_(*this, app.clock(), opts_.drag_regions && opts_.host_drag) {
  if (opts_.on_page_load) events_.OnPageLoad(opts_.on_page_load);
}

GtkWin::~GtkWin() {
  motion_.Stop();
}

void GtkWin::OnUi(std::function<void(GtkWin&)> f) {
  if (ui_thread.IsHeld()) {
    ui_thread.AssertHeld();
    f(*this);
    return;
  }
  app_.PostToUi([self = shared_from_this(), f = std::move(f)] {
    ui_thread.AssertHeld();
    f(*self);
  });
}

void GtkWin::Later(std::function<void(GtkWin&)> f) {
  std::weak_ptr<GtkWin> weak = weak_from_this();
  app_.PostToUi([weak, f = std::move(f)] {
    ui_thread.AssertHeld();
    if (auto s = weak.lock(); s && !s->closed()) f(*s);
  });
}

void GtkWin::Show() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    if (w.opts_.grab_while_shown) {
      w.ShowHolding();
      return;
    }
    gtk_widget_show(w.win_);
    w.ApplyInputShape();
  });
}

void GtkWin::Hide() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    w.ReleaseHold();
    gtk_widget_hide(w.win_);
  });
}

void GtkWin::Focus() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    if (w.opts_.grab_while_shown) {
      // No window manager is asked: the hold brings every key here.
      w.ShowHolding();
      return;
    }
    gtk_window_deiconify(GTK_WINDOW(w.win_));
    gtk_widget_show(w.win_);
    guint32 t = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(w.win_);
    // A real timestamp, so window managers that refuse focus stealing still comply.
    if (gw != nullptr) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(w.win_), t);
    w.web_.GrabFocus();
  });
}

void GtkWin::FocusForInput(std::uint64_t user_time) {
  if (user_time == 0) {
    Focus();
    return;
  }
  // The input's own time stamp: the window manager sees the window asked for by the
  // user's latest input and lets it take the focus from the program in front.
  OnUi([user_time](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    gtk_window_deiconify(GTK_WINDOW(w.win_));
    gtk_widget_show(w.win_);
    gtk_window_present_with_time(GTK_WINDOW(w.win_), static_cast<guint32>(user_time));
    w.web_.GrabFocus();
  });
}

void GtkWin::Close() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    auto keep = w.shared_from_this();  // the application drops its reference
    w.CloseUi(false);
  });
}

void GtkWin::Minimise() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    gtk_window_iconify(GTK_WINDOW(w.win_));
  });
}

void GtkWin::ShowMinimised() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    // Iconified before the map, the window is mapped straight into the task bar
    // without a flash on screen.
    gtk_window_iconify(GTK_WINDOW(w.win_));
    gtk_widget_show(w.win_);
    w.ApplyInputShape();
  });
}

void GtkWin::Maximise() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    gtk_window_maximize(GTK_WINDOW(w.win_));
  });
}

void GtkWin::ToggleMaximise() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    if (gtk_window_is_maximized(GTK_WINDOW(w.win_))) {
      gtk_window_unmaximize(GTK_WINDOW(w.win_));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.win_));
    }
  });
}

bool GtkWin::IsVisible() {
  bool out = false;
  (void)app_.RunOnUiAndWait(
      [&]() REQUIRES(ui_thread) { out = win_ != nullptr && gtk_widget_get_visible(win_); });
  return out;
}

bool GtkWin::IsMinimised() {
  bool out = false;
  (void)app_.RunOnUiAndWait([&]() REQUIRES(ui_thread) {
    GdkWindow* gw = win_ != nullptr ? gtk_widget_get_window(win_) : nullptr;
    out = gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return out;
}

bool GtkWin::IsMaximised() {
  bool out = false;
  (void)app_.RunOnUiAndWait([&]() REQUIRES(ui_thread) {
    out = win_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(win_));
  });
  return out;
}

void GtkWin::CatchUpDirectMoves() {
  if (direct_moved_.exchange(false)) app_.x11().Sync();
}

Rect GtkWin::LogicalBoundsOnUi() {
  if (win_ == nullptr) return {};
  CatchUpDirectMoves();
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(win_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
  return {x, y, w, h};
}

Rect GtkWin::Bounds() {
  Rect out;
  (void)app_.RunOnUiAndWait([&]() REQUIRES(ui_thread) { out = LogicalBoundsOnUi(); });
  return out;
}

Rect GtkWin::PhysicalBounds() {
  Rect out;
  (void)app_.RunOnUiAndWait([&]() REQUIRES(ui_thread) {
    if (win_ == nullptr) return;
    Rect b = LogicalBoundsOnUi();
    double s = Scale();
    out = {RoundScaled(b.x, s), RoundScaled(b.y, s), RoundScaled(b.width, s),
           RoundScaled(b.height, s)};
  });
  return out;
}

void GtkWin::SetPhysicalBounds(Rect r) {
  OnUi([r](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ == nullptr) return;
    w.motion_.ListenAgain();
    double s = w.Scale();
    gtk_window_move(GTK_WINDOW(w.win_), static_cast<int>(Unscaled(r.x, s)),
                    static_cast<int>(Unscaled(r.y, s)));
    w.ApplySize(Unscaled(r.width, s), Unscaled(r.height, s));
  });
}

Status GtkWin::MoveNow(Point p) {
  MutexLock l(move_mu_);
  if (closed_) return Error("移动窗口失败：窗口已关");
  if (mapped_) {
    // Straight to the display on the desktop connection: the UI thread may be busy,
    // and the caller moves many times a second.
    app_.x11().MoveOwnWindow(handle_.load(), p);
    direct_moved_ = true;
    motion_.MovedDirectly();
    return Ok();
  }
  // Nobody sees a window that is not on screen move: the toolkit moves it, so that it
  // shows up at the new place.
  std::weak_ptr<GtkWin> weak = weak_from_this();
  app_.PostToUi([weak, p]() REQUIRES(ui_thread) {
    auto w = weak.lock();
    if (!w || w->win_ == nullptr) return;
    w->motion_.ListenAgain();
    double s = w->Scale();
    gtk_window_move(GTK_WINDOW(w->win_), static_cast<int>(Unscaled(p.x, s)),
                    static_cast<int>(Unscaled(p.y, s)));
  });
  return Ok();
}

std::optional<Screen> GtkWin::CurrentScreen() {
  std::optional<Screen> out;
  (void)app_.RunOnUiAndWait([&]() REQUIRES(ui_thread) {
    if (win_ == nullptr) return;
    CatchUpDirectMoves();
    GdkDisplay* d = gtk_widget_get_display(win_);
    GdkWindow* gw = gtk_widget_get_window(win_);
    GdkMonitor* m = nullptr;
    if (gw != nullptr) {
      m = gdk_display_get_monitor_at_window(d, gw);
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(win_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
      m = gdk_display_get_monitor_at_point(d, x + w / 2, y + h / 2);
    }
    out = app_.ScreenOfMonitor(m);
  });
  return out;
}

void GtkWin::SetUrl(std::string_view url) {
  OnUi([u = ResolveUrl(url)](GtkWin& w) REQUIRES(ui_thread) {
    w.heldPage_.clear();
    if (w.win_ != nullptr) w.web_.Navigate(u);
  });
}

void GtkWin::LoadHeldPage() {
  OnUi([](GtkWin& w) REQUIRES(ui_thread) {
    std::string u = std::move(w.heldPage_);
    w.heldPage_.clear();
    if (w.win_ != nullptr && !u.empty()) w.web_.Navigate(u);
  });
}

void GtkWin::Reload() {
  (void)app_.RunOnUiAndWait([this]() REQUIRES(ui_thread) {
    if (win_ != nullptr) web_.Reload();
  });
}

void GtkWin::SetTitle(std::string_view title) {
  OnUi([t = std::string(title)](GtkWin& w) REQUIRES(ui_thread) {
    w.opts_.title = t;
    if (w.win_ != nullptr) gtk_window_set_title(GTK_WINDOW(w.win_), t.c_str());
  });
}

void GtkWin::SetBackgroundColour(Rgba c) {
  OnUi([c](GtkWin& w) REQUIRES(ui_thread) {
    w.opts_.background = c;
    w.web_.ApplyBackground();
  });
}

void GtkWin::RunScript(std::string_view script) {
  // What the shell writes into one page arrives in the order it was written: on the
  // UI thread a script runs at once only when no script of another thread is still on
  // its way there; else it goes behind them.
  bool now = false;
  {
    MutexLock l(scripts_mu_);
    now = ui_thread.IsHeld() && scripts_on_the_way_ == 0;
    if (!now) ++scripts_on_the_way_;
  }
  if (now) {
    ui_thread.AssertHeld();
    web_.RunScript(std::string(script));
    return;
  }
  app_.PostToUi([self = shared_from_this(), s = std::string(script)]() REQUIRES(ui_thread) {
    {
      MutexLock l(self->scripts_mu_);
      --self->scripts_on_the_way_;
    }
    self->web_.RunScript(s);
  });
}

void GtkWin::SetIgnoreMouseEvents(bool ignore) {
  SetInputRegion(ignore ? InputRegion(std::vector<InputShape>{}) : std::nullopt);
}

void GtkWin::SetInputRegion(InputRegion region) {
  OnUi([r = std::move(region)](GtkWin& w) REQUIRES(ui_thread) {
    w.region_ = r;
    w.ApplyInputShape();
  });
}

void GtkWin::SetClipRegion(InputRegion region) {
  OnUi([r = std::move(region)](GtkWin& w) REQUIRES(ui_thread) {
    w.clip_ = r;
    w.ApplyClip();
  });
}

ListenerId GtkWin::OnEvent(WindowEvent e, std::function<void()> listener) {
  return events_.On(e, std::move(listener));
}

ListenerId GtkWin::HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) {
  return events_.Hook(e, std::move(hook));
}

ListenerId GtkWin::OnPageLoad(PageLoadListener listener) {
  return events_.OnPageLoad(std::move(listener));
}

void GtkWin::RemoveListener(ListenerId id) {
  events_.Remove(id);
}

bool GtkWin::Raise(WindowEvent e, bool forced) {
  return events_.Raise(e, forced);
}

// ---------------------------------------------------------------- UI thread

double GtkWin::Scale() {
  return win_ != nullptr ? gtk_widget_get_scale_factor(win_) : 1.0;
}

void GtkWin::Native(NativeEvent::Kind kind, bool active, bool by_click) {
  NativeEvent e;
  e.kind = kind;
  e.window = handle_.load();
  e.active = active;
  e.by_click = by_click;
  app_.RaiseNative(e);
}

void GtkWin::Build() {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(win_);
  GtkWindow* w = GTK_WINDOW(win_);
  gtk_window_set_title(w, opts_.title.c_str());
  gtk_window_set_role(w, name_.c_str());
  if (opts_.frameless) gtk_window_set_decorated(w, FALSE);
  if (opts_.always_on_top) gtk_window_set_keep_above(w, TRUE);
  if (opts_.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
  }
  // Window-manager hints go on before the window is first mapped, when managers read them.
  gtk_window_set_type_hint(w, TypeHint(opts_.type_hint));
  if (!opts_.accept_focus) {
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
  }
  if (opts_.sticky) gtk_window_stick(w);
  if (opts_.grab_while_shown) {
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_add_events(win_, GDK_BUTTON_PRESS_MASK);
  }
  if (opts_.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win_));
    if (rgba != nullptr) gtk_widget_set_visual(win_, rgba);
    gtk_widget_set_app_paintable(win_, TRUE);
  }
  if (opts_.min_width > 0 || opts_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(opts_.min_width);
    g.min_height = static_cast<int>(opts_.min_height);
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  std::int64_t width = opts_.width > 0 ? opts_.width : 800;
  std::int64_t height = opts_.height > 0 ? opts_.height : 600;
  gtk_window_set_default_size(w, static_cast<int>(width), static_cast<int>(height));
  if (opts_.position) {
    gtk_window_move(w, static_cast<int>(opts_.position->x), static_cast<int>(opts_.position->y));
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(win_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(win_, "hide", G_CALLBACK(OnHide), this);
  g_signal_connect(win_, "map", G_CALLBACK(OnMapped), this);
  g_signal_connect(win_, "unmap", G_CALLBACK(OnUnmapped), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect(win_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(win_, "notify::is-active", G_CALLBACK(OnActive), this);
  if (opts_.drag_regions && opts_.host_drag) {
    // The drag the window carries out itself sees the pointer through its grab.
    gtk_widget_add_events(win_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(win_, "motion-notify-event", G_CALLBACK(OnPointerMotion), this);
    g_signal_connect(win_, "button-release-event", G_CALLBACK(OnPointerRelease), this);
  }
  if (opts_.grab_while_shown) {
    g_signal_connect(win_, "button-press-event", G_CALLBACK(OnHeldPress), this);
  }
  if ((opts_.drag_regions && opts_.host_drag) || opts_.grab_while_shown) {
    g_signal_connect(win_, "grab-broken-event", G_CALLBACK(OnGrabBroken), this);
  }

  std::string uri = ResolveUrl(opts_.url);
  web_.Create(win_, IsAssetUri(uri));
  ApplySize(width, height);
  // Realized now, so the window has its native handle (and its input shape) while hidden.
  gtk_widget_realize(win_);
  handle_ = gdk_x11_window_get_xid(gtk_widget_get_window(win_));
  // Out of the window manager's hands: it would frame the popup, and might refuse to
  // show or focus it without a user time.
  if (opts_.grab_while_shown) gdk_window_set_override_redirect(gtk_widget_get_window(win_), TRUE);
  ApplyClip();
  if (opts_.hold_page) {
    heldPage_ = uri;
  } else if (!uri.empty()) {
    web_.Navigate(uri);
  }
  if (!opts_.hidden) gtk_widget_show(win_);
}

void GtkWin::ApplySize(std::int64_t w, std::int64_t h) {
  if (win_ == nullptr || w <= 0 || h <= 0) return;
  // The toolkit waits for the configure that answers a new size.
  motion_.ListenAgain();
  // A window the user may not resize still follows the host's sizes: its size
  // request carries them, as GTK sizes such windows to their request.
  if (!opts_.resizable) {
    web_.SetSizeRequest(static_cast<int>(w), static_cast<int>(h));
    // Fixed by the hints the window manager reads, not by GTK's own rule for windows
    // that may not be resized: that rule sizes the window to its content's natural
    // size, and a web view keeps the largest size it ever had as its natural one, so
    // a popup would never shrink.
    GdkGeometry g{};
    g.min_width = g.max_width = static_cast<int>(w);
    g.min_height = g.max_height = static_cast<int>(h);
    gtk_window_set_geometry_hints(
        GTK_WINDOW(win_), nullptr, &g,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(win_), static_cast<int>(w), static_cast<int>(h));
}

void GtkWin::ApplyInputShape() {
  if (win_ == nullptr) return;
  if (!region_) {
    gtk_widget_input_shape_combine_region(win_, nullptr);
    return;
  }
  // In the widget's own units (device-independent pixels), as the shapes are given;
  // GTK scales the region to the window's pixels.
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : InputRegionRects(*region_)) {
    cairo_rectangle_int_t c{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                            static_cast<int>(r.height)};
    cairo_region_union_rectangle(region, &c);
  }
  gtk_widget_input_shape_combine_region(win_, region);
  cairo_region_destroy(region);
  ShapeFrame();
}

void GtkWin::ApplyClip() {
  if (win_ == nullptr) return;
  // With a compositing manager the transparent parts show what lies below, shadows
  // included; without one they would be black.
  const bool cut = clip_ && !gdk_screen_is_composited(gtk_widget_get_screen(win_));
  if (!cut) {
    gtk_widget_shape_combine_region(win_, nullptr);
  } else {
    cairo_region_t* region = cairo_region_create();
    for (const Rect& r : InputRegionRects(*clip_)) {
      cairo_rectangle_int_t c{static_cast<int>(r.x), static_cast<int>(r.y),
                              static_cast<int>(r.width), static_cast<int>(r.height)};
      cairo_region_union_rectangle(region, &c);
    }
    gtk_widget_shape_combine_region(win_, region);
    cairo_region_destroy(region);
  }
  ShapeFrame();
}

void GtkWin::ShapeFrame() {
  // A window manager that reparents puts its frame around the window; the frame, not
  // the window, is what the server finds under the pointer first and what it paints
  // around the window. Some managers (openbox among them) read the window's shapes
  // only when they take the window on, and never copy its input shape. A frameless
  // window's frame has nothing of its own to show or click on: it takes the window's
  // shapes.
  GdkWindow* gw = win_ != nullptr ? gtk_widget_get_window(win_) : nullptr;
  if (gw == nullptr || !opts_.frameless || !gtk_widget_get_mapped(win_)) return;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  const ::Window client = GDK_WINDOW_XID(gw);
  gdk_x11_display_error_trap_push(gd);
  // The frame is the window's ancestor right below the root; managers nest windows of
  // their own in between.
  ::Window frame = client;
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, frame, &root, &parent, &children, &n) == 0) {
      frame = 0;
      break;
    }
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) break;
    frame = parent;
  }
  ::Window child = 0;
  int x = 0, y = 0;
  if (frame != 0 && frame != client &&
      XTranslateCoordinates(d, client, frame, 0, 0, &x, &y, &child) != 0) {
    if (region_) {
      XShapeCombineShape(d, frame, ShapeInput, x, y, client, ShapeInput, ShapeSet);
    } else {
      XShapeCombineMask(d, frame, ShapeInput, 0, 0, 0, ShapeSet);
    }
    if (clip_ && !gdk_screen_is_composited(gtk_widget_get_screen(win_))) {
      XShapeCombineShape(d, frame, ShapeBounding, x, y, client, ShapeBounding, ShapeSet);
    } else {
      XShapeCombineMask(d, frame, ShapeBounding, 0, 0, 0, ShapeSet);
    }
  }
  // The frame may be gone already (the window manager let go of the window).
  gdk_x11_display_error_trap_pop_ignored(gd);
}

void GtkWin::CompositingChanged() {
  ApplyClip();
}

void GtkWin::ShowHolding() {
  gtk_widget_show(win_);
  ApplyInputShape();
  web_.GrabFocus();
  if (!held_) TakeHold(0);
}

void GtkWin::TakeHold(int attempt) {
  GdkWindow* gw = gtk_widget_get_window(win_);
  if (gw == nullptr || !gtk_widget_get_visible(win_)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win_));
  // Owner events: the page's own pointer and keys reach it as usual; the rest of the
  // desktop's come to this window.
  GdkGrabStatus st =
      gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (st == GDK_GRAB_SUCCESS) {
    held_ = true;
    app_.x11().SetHeldPopup(handle_.load());
    return;
  }
  // Another program may still hold the pointer for a moment (a panel whose menu item
  // opened this one): try again a little later, a few times.
  constexpr int kAttempts = 10;
  if (attempt + 1 >= kAttempts) {
    if (app_.logger() != nullptr) {
      app_.logger()->Warn("弹出窗口抓不住鼠标和键盘",
                          {{"window", name_}, {"status", std::to_string(st)}});
    }
    return;
  }
  std::weak_ptr<GtkWin> weak = weak_from_this();
  std::uint64_t gen = hold_generation_;
  app_.clock().Schedule(std::chrono::milliseconds(30), [weak, gen, attempt] {
    if (auto s = weak.lock()) {
      s->Later([gen, attempt](GtkWin& w) REQUIRES(ui_thread) {
        if (w.hold_generation_ == gen && !w.held_) w.TakeHold(attempt + 1);
      });
    }
  });
}

void GtkWin::ReleaseHold() {
  ++hold_generation_;
  if (!held_) return;
  held_ = false;
  app_.x11().SetHeldPopup(0);
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(win_)));
}

void GtkWin::HoldLost() {
  if (!held_) return;
  ReleaseHold();
  Raise(WindowEvent::Deactivated);
}

void GtkWin::CloseUi(bool forced) {
  if (win_ == nullptr) return;
  if (Raise(WindowEvent::Closing, forced)) return;
  ReleaseHold();
  {
    // No direct move may reach a window that is gone: the last ones are carried out
    // before the toolkit destroys it on its own connection.
    MutexLock l(move_mu_);
    closed_ = true;
    mapped_ = false;
    if (direct_moved_.exchange(false)) app_.x11().Sync();
  }
  // The toolkit learns of the window's end from its structure news.
  motion_.ListenAgain();
  motion_.Stop();
  GtkWidget* w = win_;
  win_ = nullptr;
  web_.Close();
  g_signal_handlers_disconnect_by_data(w, this);
  gtk_widget_destroy(w);
  g_object_unref(w);
  app_.Forget(this);
}

void GtkWin::ShowWithoutActivatingUi() {
  if (win_ == nullptr || gtk_widget_get_visible(win_)) return;
  motion_.ListenAgain();
  gtk_window_set_focus_on_map(GTK_WINDOW(win_), FALSE);
  gtk_widget_show(win_);
  gtk_window_set_focus_on_map(GTK_WINDOW(win_), opts_.accept_focus);
  ApplyInputShape();
}

void GtkWin::PostMotion(std::function<void()> f) {
  std::weak_ptr<GtkWin> weak = weak_from_this();
  app_.PostToUi([weak, f = std::move(f)] {
    ui_thread.AssertHeld();
    if (auto s = weak.lock()) f();
  });
}

// ---------------------------------------------------------------- the page's news

void GtkWin::PageMessage(std::string message, OriginInfo origin) {
  app_.Deliver(shared_from_this(), std::move(message), std::move(origin));
}

void GtkWin::DragPressed() {
  if (opts_.drag_regions) motion_.BeginMoveDrag();
}

void GtkWin::PageLoaded(const PageLoad& load) {
  if (load.kind != PageLoad::Kind::Failed) {
    events_.RaisePageLoad(load);
    return;
  }
  // Told once the engine's signal is over: a listener may well load another page.
  // By then another view may have replaced the one that failed: its news is stale.
  Later([load, gen = web_.generation()](GtkWin& w) REQUIRES(ui_thread) {
    if (w.web_.generation() == gen) w.events_.RaisePageLoad(load);
  });
}

void GtkWin::PageCrashed() {
  // Reported once the engine has finished with the process, so a listener may load
  // the page again at once.
  Later([gen = web_.generation()](GtkWin& w) REQUIRES(ui_thread) {
    if (w.web_.generation() == gen) w.Raise(WindowEvent::PageCrashed);
  });
}

void GtkWin::LeaveForSite(std::string uri) {
  Later([uri, gen = web_.generation()](GtkWin& w) REQUIRES(ui_thread) {
    if (w.win_ != nullptr && w.web_.generation() == gen) w.web_.Navigate(uri);
  });
}

bool GtkWin::ButtonPressed(const GdkEventButton& e) {
  if (PressWhileHeld(e)) return true;
  motion_.Pressed(e);
  return false;
}

void GtkWin::ButtonReleased(const GdkEventButton& e) {
  motion_.Released(e);
}

// ---------------------------------------------------------------- toolkit signals

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  auto keep = w->shared_from_this();
  w->CloseUi(w->app_.IsShuttingDown());
  return TRUE;  // the window is destroyed by CloseUi, or kept
}

void GtkWin::OnHide(GtkWidget*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  w->ReleaseHold();
  w->Raise(WindowEvent::Hidden);
}

bool GtkWin::PressWhileHeld(const GdkEventButton& e) {
  if (!held_ || win_ == nullptr) return false;
  GdkWindow* gw = gtk_widget_get_window(win_);
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  const bool inside =
      e.x_root >= x && e.y_root >= y && e.x_root < x + width && e.y_root < y + height;
  if (inside) return false;
  // A press on another program's window: the hold swallowed it, so that window is
  // brought forward as the press would have done.
  double s = Scale();
  Point at{RoundScaled(static_cast<std::int64_t>(e.x_root), s),
           RoundScaled(static_cast<std::int64_t>(e.y_root), s)};
  HoldLost();
  app_.x11().ActivateAt(at);
  return true;
}

gboolean GtkWin::OnHeldPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  ui_thread.AssertHeld();
  return static_cast<GtkWin*>(self)->PressWhileHeld(*e) ? TRUE : FALSE;
}

void GtkWin::OnMapped(GtkWidget*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  {
    MutexLock l(w->move_mu_);
    w->mapped_ = !w->closed_;
  }
  // Mapped means framed: the frame exists now.
  w->ShapeFrame();
}

void GtkWin::OnUnmapped(GtkWidget*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  MutexLock l(w->move_mu_);
  w->mapped_ = false;
}

gboolean GtkWin::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  auto changed = e->changed_mask;
  auto now = e->new_window_state;
  if (changed & GDK_WINDOW_STATE_ICONIFIED) {
    w->Raise((now & GDK_WINDOW_STATE_ICONIFIED) ? WindowEvent::Minimised : WindowEvent::Restored);
  }
  if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
    if (now & GDK_WINDOW_STATE_MAXIMIZED) {
      w->Raise(WindowEvent::Maximised);
    } else {
      w->Raise(WindowEvent::Unmaximised);
      w->Raise(WindowEvent::Restored);
    }
  }
  return FALSE;
}

gboolean GtkWin::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  w->motion_.Configured(*e);
  // A manager may reshape its frame to a new size: the shapes go on again.
  if ((w->region_ || w->clip_) &&
      (e->width != w->shaped_width_ || e->height != w->shaped_height_)) {
    w->shaped_width_ = e->width;
    w->shaped_height_ = e->height;
    w->ShapeFrame();
  }
  if (!w->OnlyMovedDirectly(*e)) return FALSE;
  // The window stops listening for these while direct moves come, but the first few of
  // a run and the one that ends it still arrive. The toolkit's own handling runs as
  // usual (it may be waiting for a configure); the handlers connected after this one
  // would only find that nothing changed, the web view's after two round trips to the
  // display.
  GtkWidgetClass* toolkit = GTK_WIDGET_GET_CLASS(w->win_);
  if (toolkit->configure_event != nullptr) toolkit->configure_event(w->win_, e);
  return TRUE;
}

bool GtkWin::OnlyMovedDirectly(const GdkEventConfigure& e) {
  std::uint64_t moves = motion_.DirectMoves();
  const bool after_direct_move = moves != configured_moves_;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(win_),
                                                         e.x + e.width / 2, e.y + e.height / 2);
  const bool same = monitor == configured_monitor_ && e.width == configured_width_ &&
                    e.height == configured_height_;
  configured_moves_ = moves;
  configured_monitor_ = monitor;
  configured_width_ = e.width;
  configured_height_ = e.height;
  return after_direct_move && same;
}

gboolean GtkWin::OnPointerMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  ui_thread.AssertHeld();
  return static_cast<GtkWin*>(self)->motion_.PointerMoved(*e) ? TRUE : FALSE;
}

gboolean GtkWin::OnPointerRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  ui_thread.AssertHeld();
  return static_cast<GtkWin*>(self)->motion_.PointerReleased(*e) ? TRUE : FALSE;
}

gboolean GtkWin::OnGrabBroken(GtkWidget*, GdkEventGrabBroken*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  if (w->opts_.grab_while_shown) {
    w->HoldLost();
  } else {
    w->motion_.GrabBroken();
  }
  return FALSE;
}

void GtkWin::OnActive(GObject*, GParamSpec*, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<GtkWin*>(self);
  if (w->win_ == nullptr) return;
  bool active = gtk_window_is_active(GTK_WINDOW(w->win_));
  bool by_click = false;
  if (active) {
    GdkWindow* gw = gtk_widget_get_window(w->win_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->win_));
    GdkModifierType mask{};
    if (gw != nullptr) {
      gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    }
    by_click = w->motion_.pressed() ||
               (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  }
  w->Native(NativeEvent::Kind::Activate, active, by_click);
  w->Raise(active ? WindowEvent::Activated : WindowEvent::Deactivated);
}

}  // namespace cvl::host::gtk
