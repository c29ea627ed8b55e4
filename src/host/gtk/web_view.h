#pragma once
// The page of one window: its WebKitGTK view and content manager, which documents may
// receive scripts and the scripts held until they may, the navigation and permission
// policies, and a web process that dies. Replaced by a fresh view when a load crosses
// between the shell's pages and the site's.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/gtk/asset_scheme.h"
#include "host/gtk/ui_thread.h"
#include "host/host.h"

namespace cvl::host::gtk {

class WebView {
 public:
  // What the page tells its window; on the UI thread, inside the engine's signals.
  class Owner {
   public:
    virtual void PageMessage(std::string message, OriginInfo origin) REQUIRES(ui_thread) = 0;
    // A press of the primary button on a drag region of the main frame.
    virtual void DragPressed() REQUIRES(ui_thread) = 0;
    // A new document came (Committed), or a load ended before one came (Failed).
    virtual void PageLoaded(const PageLoad& load) REQUIRES(ui_thread) = 0;
    virtual void PageCrashed() REQUIRES(ui_thread) = 0;
    // A shell page leaves for the site: load `uri` later, in a view of the site context.
    virtual void LeaveForSite(std::string uri) REQUIRES(ui_thread) = 0;
    // A mouse button went down or up in the page.
    // True when the window took the press for itself: the page never sees it.
    virtual bool ButtonPressed(const GdkEventButton& e) REQUIRES(ui_thread) = 0;
    virtual void ButtonReleased(const GdkEventButton& e) REQUIRES(ui_thread) = 0;

   protected:
    ~Owner() = default;
  };

  // UI thread, as is everything here. `opts` outlives this.
  WebView(Owner& owner, const WebContexts& contexts, const WindowOptions& opts, std::string name,
          Logger* logger);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Makes the view that `window` holds: one of the shell context or one of the site's.
  void Create(GtkWidget* window, bool shell) REQUIRES(ui_thread);
  // Loads `uri` for the host, in a view of the context it belongs to.
  void Navigate(const std::string& uri) REQUIRES(ui_thread);
  void Reload() REQUIRES(ui_thread);
  // Runs `script` in the document it is meant for, once that document may receive it.
  void RunScript(const std::string& script) REQUIRES(ui_thread);
  void ApplyBackground() REQUIRES(ui_thread);
  void SetSizeRequest(int width, int height) REQUIRES(ui_thread);
  void GrabFocus() REQUIRES(ui_thread);
  // The window is going: nothing runs here any more, and the engine's objects, which
  // may outlive the window, keep no handler that points here.
  void Close() REQUIRES(ui_thread);
  // Counts the views made: news that the owner handles later belongs to the view of
  // its generation, and is stale once another view replaced it.
  std::uint64_t generation() const REQUIRES(ui_thread) { return generation_; }

 private:
  void LoadStarting() REQUIRES(ui_thread);
  void Committed() REQUIRES(ui_thread);
  void SetReady(bool ready) REQUIRES(ui_thread);
  void DropHeld(bool (*stale)(std::uint64_t script_doc, std::uint64_t doc)) REQUIRES(ui_thread);
  // Whether a runtime-ready message comes from the main frame's current document and
  // that document may receive scripts.
  bool MayRunScripts(const std::string& address, const std::string& origin) REQUIRES(ui_thread);

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent e, gchar* uri, GError* error,
                               gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType t, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static void OnCrashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  // Stops the handlers of the current view and its content manager; it is no news of
  // this window any more.
  void Disconnect() REQUIRES(ui_thread);
  // Whether a signal comes from the current view (or its content manager).
  bool Current(const void* source) const REQUIRES(ui_thread);

  Owner& owner_;
  const WebContexts& contexts_;
  GtkWidget* window_ GUARDED_BY(ui_thread) = nullptr;
  const WindowOptions& opts_;  // read on the UI thread
  const std::string name_;
  Logger* const logger_;

  WebKitWebView* view_ GUARDED_BY(ui_thread) = nullptr;
  WebKitUserContentManager* content_ GUARDED_BY(ui_thread) = nullptr;
  std::uint64_t generation_ GUARDED_BY(ui_thread) = 0;
  bool closed_ GUARDED_BY(ui_thread) = false;
  bool shell_view_ GUARDED_BY(ui_thread) = false;
  bool ready_ GUARDED_BY(ui_thread) = false;
  // Between the start of a main-frame load and its commit the old document may stay
  // (a failed or cancelled load): whether it was ready is kept to restore it then.
  bool uncommitted_ GUARDED_BY(ui_thread) = false;
  bool ready_before_load_ GUARDED_BY(ui_thread) = false;
  // The main frame's documents are numbered as they commit; each held script carries
  // the number of the document it was written for. While a load of the host's own
  // is pending, scripts are for the document it brings.
  struct HeldScript {
    std::uint64_t doc;
    std::string text;
  };
  std::uint64_t doc_ GUARDED_BY(ui_thread) = 0;
  bool host_load_ GUARDED_BY(ui_thread) = false;
  std::string doc_uri_ GUARDED_BY(ui_thread);
  std::vector<HeldScript> held_ GUARDED_BY(ui_thread);
};

}  // namespace cvl::host::gtk
