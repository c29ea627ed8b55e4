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
#include "host/host.h"

namespace cvl::host::gtk {

class WebView {
 public:
  // What the page tells its window; on the UI thread, inside the engine's signals.
  class Owner {
   public:
    virtual void PageMessage(std::string message, OriginInfo origin) = 0;
    // A press of the primary button on a drag region of the main frame.
    virtual void DragPressed() = 0;
    // A new document came (Committed), or a load ended before one came (Failed).
    virtual void PageLoaded(const PageLoad& load) = 0;
    virtual void PageCrashed() = 0;
    // A shell page leaves for the site: load `uri` later, in a view of the site context.
    virtual void LeaveForSite(std::string uri) = 0;
    // A mouse button went down or up in the page.
    virtual void ButtonPressed(const GdkEventButton& e) = 0;
    virtual void ButtonReleased(const GdkEventButton& e) = 0;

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
  void Create(GtkWidget* window, bool shell);
  // Loads `uri` for the host, in a view of the context it belongs to.
  void Navigate(const std::string& uri);
  void Reload();
  // Runs `script` in the document it is meant for, once that document may receive it.
  void RunScript(const std::string& script);
  void ApplyBackground();
  void SetSizeRequest(int width, int height);
  void GrabFocus();
  // The window is going: nothing runs here any more.
  void Close();

 private:
  void LoadStarting();
  void Committed();
  void SetReady(bool ready);
  void DropHeld(bool (*stale)(std::uint64_t script_doc, std::uint64_t doc));
  // Whether a runtime-ready message comes from the main frame's current document and
  // that document may receive scripts.
  bool MayRunScripts(const std::string& address, const std::string& origin);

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

  Owner& owner_;
  const WebContexts& contexts_;
  GtkWidget* window_ = nullptr;
  const WindowOptions& opts_;
  const std::string name_;
  Logger* const logger_;

  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  bool shell_view_ = false;
  bool ready_ = false;
  // Between the start of a main-frame load and its commit the old document may stay
  // (a failed or cancelled load): whether it was ready is kept to restore it then.
  bool uncommitted_ = false;
  bool ready_before_load_ = false;
  // The main frame's documents are numbered as they commit; each held script carries
  // the number of the document it was written for. While a load of the host's own
  // is pending, scripts are for the document it brings.
  struct HeldScript {
    std::uint64_t doc;
    std::string text;
  };
  std::uint64_t doc_ = 0;
  bool host_load_ = false;
  std::string doc_uri_;
  std::vector<HeldScript> held_;
};

}  // namespace cvl::host::gtk
