#pragma once
// One window of the application: a GTK toplevel holding one web view.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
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
  void Close() override;
  void Minimise() override;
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
  void Reload() override;
  void SetTitle(std::string_view title) override;
  void SetBackgroundColour(Rgba c) override;
  void RunScript(std::string_view script) override;
  void SetIgnoreMouseEvents(bool ignore) override;
  void SetInputRegion(InputRegion region) override;
  Status MoveNow(Point physical_top_left) override;
  NativeHandle Handle() override { return handle_.load(); }
  ListenerId OnEvent(WindowEvent e, std::function<void()> listener) override;
  ListenerId HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) override;
  ListenerId OnPageLoad(PageLoadListener listener) override;
  void RemoveListener(ListenerId id) override;

  // --- UI thread ---
  void Build();
  // Closes the window; at shutdown hooks run but cannot keep it.
  void CloseUi(bool forced);
  void ShowWithoutActivatingUi();
  bool closed() const { return closed_.load(); }

 private:
  // Runs hooks, then (unless one cancelled) listeners. Returns whether cancelled.
  // A forced event cannot be cancelled: its listeners always run.
  bool Raise(WindowEvent e, bool forced = false);
  // Runs `f` on the UI thread: at once when this is it, else queued without waiting.
  void OnUi(std::function<void(GtkWin&)> f);
  // Runs `f` on the UI thread later, if the window is still open then.
  void Later(std::function<void(GtkWin&)> f);
  // The window's place and size as GTK reports them (device-independent pixels).
  Rect LogicalBoundsOnUi();
  // Before reading geometry on the UI thread: direct moves, made on another display
  // connection, must have reached the display first.
  void CatchUpDirectMoves();
  void ApplyInputShape();
  void ApplySize(std::int64_t w, std::int64_t h);
  double Scale();
  void Native(NativeEvent::Kind kind, bool active = false, bool by_click = false);

  // WebView::Owner
  void PageMessage(std::string message, OriginInfo origin) override;
  void DragPressed() override;
  void PageLoaded(const PageLoad& load) override;
  void PageCrashed() override;
  void LeaveForSite(std::string uri) override;
  void ButtonPressed(const GdkEventButton& e) override;
  void ButtonReleased(const GdkEventButton& e) override;
  // WindowMotion::Owner
  void MotionEvent(WindowEvent e) override { Raise(e); }
  void MotionNative(NativeEvent::Kind kind) override { Native(kind); }
  GtkWidget* MotionWidget() override { return win_; }
  void PostMotion(std::function<void()> f) override;

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnHide(GtkWidget*, gpointer self);
  static void OnMapped(GtkWidget*, gpointer self);
  static void OnUnmapped(GtkWidget*, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);

  GtkApp& app_;
  const std::string name_;
  WindowOptions opts_;  // UI thread after construction
  std::atomic<NativeHandle> handle_{0};
  std::atomic<bool> closed_{false};
  // Direct moves: the window is on screen (moved at once) or not (moved through the
  // UI thread); `move_mu_` keeps the native window alive during a move.
  std::atomic<bool> mapped_{false};
  std::atomic<bool> direct_moved_{false};
  Mutex move_mu_;

  WindowEvents events_;

  // UI thread only.
  GtkWidget* win_ = nullptr;
  InputRegion region_;
  WebView web_;
  WindowMotion motion_;
};

}  // namespace cvl::host::gtk
