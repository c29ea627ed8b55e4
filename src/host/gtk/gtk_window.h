#pragma once
// One window of the application: a GTK toplevel holding one web view.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "host/gtk/ui_thread.h"
#include "host/gtk/web_view.h"
#include "host/gtk/window_motion.h"
#include "host/host.h"
#include "host/window_events.h"

namespace cvl::host::gtk {

class GtkApp;

class GtkWin final : public Window,
                     public std::enable_shared_from_this<GtkWin>,
                     private WebView::Owner,
                     private WindowMotion::Owner {
 public:
  GtkWin(GtkApp& app, WindowOptions opts);
  ~GtkWin() override;

  const std::string& name() const override { return name_; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void FocusForInput(std::uint64_t user_time) override;
  void Close() override;
  void Minimise() override;
  void ShowMinimised() override;
  void Maximise() override;
  void ToggleMaximise() override;
  bool IsVisible() override;
  bool IsMinimised() override;
  bool IsMaximised() override;
  Rect Bounds() override;
  Rect PhysicalBounds() override;
  void SetPhysicalBounds(Rect r) override;
  std::optional<Screen> CurrentScreen() override;
  void SetUrl(std::string_view url) override;
  void LoadHeldPage() override;
  void Reload() override;
  void SetTitle(std::string_view title) override;
  void SetBackgroundColour(Rgba c) override;
  void RunScript(std::string_view script) override;
  void SetIgnoreMouseEvents(bool ignore) override;
  void SetInputRegion(InputRegion region) override;
  void SetClipRegion(InputRegion region) override;
  Status MoveNow(Point physical_top_left) override;
  NativeHandle Handle() override { return handle_.load(); }
  ListenerId OnEvent(WindowEvent e, std::function<void()> listener) override;
  ListenerId HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) override;
  ListenerId OnPageLoad(PageLoadListener listener) override;
  void RemoveListener(ListenerId id) override;

  // --- UI thread ---
  void Build() REQUIRES(ui_thread);
  // Closes the window; at shutdown hooks run but cannot keep it.
  void CloseUi(bool forced) REQUIRES(ui_thread);
  void ShowWithoutActivatingUi() REQUIRES(ui_thread);
  bool closed() const { return closed_.load(); }
  // A compositing manager started or stopped: the clip region applies or not.
  void CompositingChanged() REQUIRES(ui_thread);

 private:
  // Runs hooks, then (unless one cancelled) listeners. Returns whether cancelled.
  // A forced event cannot be cancelled: its listeners always run.
  bool Raise(WindowEvent e, bool forced = false);
  // Runs `f` on the UI thread: at once when this is it, else queued without waiting.
  void OnUi(std::function<void(GtkWin&)> f);
  // Runs `f` on the UI thread later, if the window is still open then.
  void Later(std::function<void(GtkWin&)> f);
  // The window's place and size as GTK reports them (device-independent pixels).
  Rect LogicalBoundsOnUi() REQUIRES(ui_thread);
  // Before reading geometry on the UI thread: direct moves, made on another display
  // connection, must have reached the display first.
  void CatchUpDirectMoves();
  // A configure that only answers direct moves: the window kept its size and its
  // monitor, so the web view has nothing to do for it.
  bool OnlyMovedDirectly(const GdkEventConfigure& e) REQUIRES(ui_thread);
  void ApplyInputShape() REQUIRES(ui_thread);
  void ApplyClip() REQUIRES(ui_thread);
  // Gives the window manager's frame around a frameless window the window's input
  // shape and, while it is cut to its clip, its bounding shape.
  void ShapeFrame() REQUIRES(ui_thread);
  // A popup that holds pointer and keyboard (grab_while_shown): shows it and takes the
  // hold; releases it (before a hide, or when it ended by itself).
  void ShowHolding() REQUIRES(ui_thread);
  void TakeHold(int attempt) REQUIRES(ui_thread);
  void ReleaseHold() REQUIRES(ui_thread);
  // The hold ended by the user's press outside or by a grab that broke: the popup
  // counts as deactivated.
  void HoldLost() REQUIRES(ui_thread);
  // A press while the hold is on: one outside the window ends it. Returns whether the
  // press was taken for that.
  bool PressWhileHeld(const GdkEventButton& e) REQUIRES(ui_thread);
  void ApplySize(std::int64_t w, std::int64_t h) REQUIRES(ui_thread);
  double Scale() REQUIRES(ui_thread);
  void Native(NativeEvent::Kind kind, bool active = false, bool by_click = false)
      REQUIRES(ui_thread);

  // WebView::Owner
  void PageMessage(std::string message, OriginInfo origin) override REQUIRES(ui_thread);
  void DragPressed() override REQUIRES(ui_thread);
  void PageLoaded(const PageLoad& load) override REQUIRES(ui_thread);
  void PageCrashed() override REQUIRES(ui_thread);
  void LeaveForSite(std::string uri) override REQUIRES(ui_thread);
  bool ButtonPressed(const GdkEventButton& e) override REQUIRES(ui_thread);
  void ButtonReleased(const GdkEventButton& e) override REQUIRES(ui_thread);
  // WindowMotion::Owner
  void MotionEvent(WindowEvent e) override REQUIRES(ui_thread) { Raise(e); }
  void MotionNative(NativeEvent::Kind kind) override REQUIRES(ui_thread) { Native(kind); }
  GtkWidget* MotionWidget() override REQUIRES(ui_thread) { return win_; }
  void PostMotion(std::function<void()> f) override;

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnHide(GtkWidget*, gpointer self);
  static void OnMapped(GtkWidget*, gpointer self);
  static void OnUnmapped(GtkWidget*, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);
  static gboolean OnPointerMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnPointerRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnHeldPress(GtkWidget*, GdkEventButton* e, gpointer self);
  // The host's drag or a popup's hold lost its grab.
  static gboolean OnGrabBroken(GtkWidget*, GdkEventGrabBroken* e, gpointer self);

  GtkApp& app_;
  const std::string name_;
  WindowOptions opts_ GUARDED_BY(ui_thread);
  std::atomic<NativeHandle> handle_{0};
  std::atomic<bool> closed_{false};
  // Direct moves: the window is on screen (moved at once) or not (moved through the
  // UI thread); `move_mu_` keeps the native window alive during a move.
  std::atomic<bool> mapped_{false};
  std::atomic<bool> direct_moved_{false};
  Mutex move_mu_;
  // Scripts queued for the UI thread and not yet run there.
  Mutex scripts_mu_;
  int scripts_on_the_way_ GUARDED_BY(scripts_mu_) = 0;

  WindowEvents events_;

  GtkWidget* win_ GUARDED_BY(ui_thread) = nullptr;
  InputRegion region_ GUARDED_BY(ui_thread);
  int shaped_width_ GUARDED_BY(ui_thread) = 0;  // the size the frame's shapes are for
  int shaped_height_ GUARDED_BY(ui_thread) = 0;
  // The last configure: its size, its monitor and the direct moves made before it.
  int configured_width_ GUARDED_BY(ui_thread) = 0;
  int configured_height_ GUARDED_BY(ui_thread) = 0;
  GdkMonitor* configured_monitor_ GUARDED_BY(ui_thread) = nullptr;
  std::uint64_t configured_moves_ GUARDED_BY(ui_thread) = 0;
  InputRegion clip_ GUARDED_BY(ui_thread);
  bool held_ GUARDED_BY(ui_thread) = false;     // pointer and keyboard are ours
  std::string heldPage_ GUARDED_BY(ui_thread);  // loaded by LoadHeldPage
  std::uint64_t hold_generation_ GUARDED_BY(ui_thread) = 0;
  WebView web_;
  WindowMotion motion_;
};

}  // namespace cvl::host::gtk
