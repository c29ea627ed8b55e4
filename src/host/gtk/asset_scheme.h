#pragma once
// Where pages load: the local asset scheme, answered by AppOptions::assets, and the two
// web contexts (the shell's own pages, the site's pages) with the page script they get.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace cvl::host::gtk {

// Whether `uri` is on the local asset scheme.
bool IsAssetUri(std::string_view uri);

class WebContexts {
 public:
  // UI thread, after GTK is up.
  explicit WebContexts(const AppOptions& opts);
  ~WebContexts();
  WebContexts(const WebContexts&) = delete;
  WebContexts& operator=(const WebContexts&) = delete;

  WebKitWebContext* site() const { return site_; }
  WebKitWebContext* shell() const { return shell_; }
  // A view that is never shown, holding the shell pages' web process from the start.
  WebKitWebView* shell_anchor() const { return shell_anchor_; }
  // Pages draw in software (no graphics device).
  bool software_rendering() const { return software_rendering_; }
  // The origins whose documents get the page API and scripts: the site's and ours.
  const std::vector<std::string>& script_origins() const { return script_origins_; }
  // The page API's script, for those origins.
  const std::string& main_script() const { return main_script_; }

 private:
  static void OnAsset(WebKitURISchemeRequest* request, gpointer self);

  AssetHandler assets_;
  WebKitWebContext* site_ = nullptr;
  WebKitWebContext* shell_ = nullptr;
  GtkWidget* shell_anchor_window_ = nullptr;
  WebKitWebView* shell_anchor_ = nullptr;
  std::vector<std::string> script_origins_;
  std::string main_script_;
  bool software_rendering_ = false;
};

}  // namespace cvl::host::gtk
