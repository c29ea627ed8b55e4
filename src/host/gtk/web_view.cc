#include "host/gtk/web_view.h"

#include "host/gtk/page_runtime.h"

namespace cvl::host::gtk {

namespace {

bool IsBlank(std::string_view uri) {
  return uri == "about:blank" || uri.empty();
}

std::string TakeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

std::string JsString(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) out = TakeString(jsc_value_to_string(v));
  if (v != nullptr) g_object_unref(v);
  return out;
}

std::vector<std::string> JsStrings(JSCValue* obj, const char* name) {
  std::vector<std::string> out;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  if (v != nullptr && jsc_value_is_array(v)) {
    JSCValue* n = jsc_value_object_get_property(v, "length");
    std::int32_t count = n != nullptr && jsc_value_is_number(n) ? jsc_value_to_int32(n) : 0;
    if (n != nullptr) g_object_unref(n);
    for (std::int32_t i = 0; i < count && i < 64; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(v, static_cast<guint>(i));
      out.push_back(item != nullptr && jsc_value_is_string(item)
                        ? TakeString(jsc_value_to_string(item))
                        : std::string());
      if (item != nullptr) g_object_unref(item);
    }
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

bool JsBool(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  bool out = v != nullptr && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v != nullptr) g_object_unref(v);
  return out;
}

// The origin an address names, written as the engine writes origins
// ("scheme://host[:port]"); empty when the address has no host.
std::string AddressOrigin(const std::string& address) {
  GUri* u = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (u == nullptr) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme != nullptr && host != nullptr && host[0] != '\0') {
    gchar* lower = g_ascii_strdown(scheme, -1);
    out = std::string(lower) + "://";
    g_free(lower);
    std::string h = host;
    out += h.find(':') != std::string::npos ? "[" + h + "]" : h;
    if (g_uri_get_port(u) > 0) out += ":" + std::to_string(g_uri_get_port(u));
  }
  g_uri_unref(u);
  return out;
}

// The engine's reasons for a failed load that are no failure of the page: another
// load or the shell replaced it, or a policy of the host's own stopped it.
bool IsPageFailure(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == WEBKIT_NETWORK_ERROR) return error->code != WEBKIT_NETWORK_ERROR_CANCELLED;
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT;
  }
  if (error->domain == WEBKIT_PLUGIN_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) return false;
  return true;  // TLS and transport errors of the lower layers
}

}  // namespace

WebView::WebView(Owner& owner, const WebContexts& contexts, const WindowOptions& opts,
                 std::string name, Logger* logger)
    : owner_(owner), contexts_(contexts), opts_(opts), name_(std::move(name)), logger_(logger) {}

WebView::~WebView() = default;

void WebView::Create(GtkWidget* window, bool shell) {
  window_ = window;
  if (view_ != nullptr) {
    // The old view's last signals (its load being cancelled) are no news of this window.
    WebKitWebView* old = view_;
    Disconnect();
    gtk_widget_destroy(GTK_WIDGET(old));
  }
  ++generation_;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kMessageHandler,
                                                                       kScriptWorld);
  g_signal_connect(ucm, "script-message-received::cvlhost", G_CALLBACK(OnScriptMessage), this);
  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      kIsolatedScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, isolated);
  webkit_user_script_unref(isolated);
  WebKitUserScript* api =
      webkit_user_script_new(contexts_.main_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (contexts_.software_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Shell pages share the web process the application started ahead: when the site
  // does not answer, the offline page must not wait for a process to start as well,
  // and a popup should not either. Site pages each get a process of their own, so a
  // busy page does not stall the others.
  if (shell) {
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", contexts_.shell_anchor(),
                                     "user-content-manager", ucm, "settings", settings, nullptr));
  } else {
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexts_.site(),
                                     "user-content-manager", ucm, "settings", settings, nullptr));
  }
  content_ = ucm;
  g_object_unref(ucm);
  g_object_unref(settings);
  shell_view_ = shell;
  ready_ = false;

  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnCrashed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnRelease), this);
  ApplyBackground();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (!opts_.resizable) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  }
  gtk_widget_show(GTK_WIDGET(view_));
}

void WebView::Navigate(const std::string& uri) {
  if (closed_) return;
  bool shell = IsAssetUri(uri);
  // Shell pages and site pages never share a web process: each kind has a web
  // context of its own, so crossing over means a new view in the other context.
  if (view_ == nullptr || shell != shell_view_) Create(window_, shell);
  // Scripts sent from now on are meant for the page being loaded.
  LoadStarting();
  host_load_ = true;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebView::Reload() {
  if (view_ == nullptr) return;
  // Scripts held for the page being replaced must not run in the next one.
  held_.clear();
  LoadStarting();
  webkit_web_view_reload(view_);
}

void WebView::ApplyBackground() {
  if (view_ == nullptr) return;
  GdkRGBA c{1, 1, 1, 1};
  if (opts_.background) {
    c = {opts_.background->r / 255.0, opts_.background->g / 255.0, opts_.background->b / 255.0,
         opts_.background->a / 255.0};
  }
  if (opts_.transparent) {
    c.alpha = opts_.background ? c.alpha : 0.0;
  } else {
    c.alpha = 1.0;  // only a window with an alpha channel can show through
  }
  webkit_web_view_set_background_color(view_, &c);
}

void WebView::SetSizeRequest(int width, int height) {
  if (view_ != nullptr) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
}

void WebView::GrabFocus() {
  if (view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebView::Close() {
  closed_ = true;
  Disconnect();
  held_.clear();
}

void WebView::Disconnect() {
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  view_ = nullptr;
  content_ = nullptr;
}

bool WebView::Current(const void* source) const {
  return source != nullptr && !closed_ && (source == view_ || source == content_);
}

void WebView::LoadStarting() {
  if (!uncommitted_) ready_before_load_ = ready_;
  uncommitted_ = true;
  ready_ = false;
}

void WebView::SetReady(bool ready) {
  ready_ = ready;
  if (!ready) return;
  std::vector<HeldScript> now, later;
  for (auto& h : held_) (h.doc == doc_ ? now : later).push_back(std::move(h));
  held_ = std::move(later);
  for (auto& h : now) RunScript(h.text);
}

void WebView::DropHeld(bool (*stale)(std::uint64_t script_doc, std::uint64_t doc)) {
  std::uint64_t doc = doc_;
  std::erase_if(held_, [&](const HeldScript& h) { return stale(h.doc, doc); });
}

void WebView::Committed() {
  // A new document: what was held for the one before is not for it.
  ++doc_;
  uncommitted_ = false;
  host_load_ = false;
  ready_ = false;
  const gchar* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  doc_uri_ = uri != nullptr ? uri : "";
  DropHeld([](std::uint64_t script_doc, std::uint64_t doc) { return script_doc < doc; });
  PageLoad load;
  load.kind = PageLoad::Kind::Committed;
  load.url = doc_uri_;
  owner_.PageLoaded(load);
}

bool WebView::MayRunScripts(const std::string& address, const std::string& origin) {
  if (uncommitted_) return false;
  bool allowed = false;
  for (const auto& o : contexts_.script_origins()) allowed |= origin == o;
  // The address must be the current document's: a message of the document before can
  // still be on its way when the next one has committed.
  return allowed && AddressOrigin(address) == origin && AddressOrigin(doc_uri_) == origin;
}

void WebView::RunScript(const std::string& script) {
  if (view_ == nullptr || closed_) return;
  std::uint64_t doc = host_load_ ? doc_ + 1 : doc_;
  if (!ready_ || doc != doc_) {
    held_.push_back({doc, script});
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebView::OnScriptMessage(WebKitUserContentManager* ucm, WebKitJavascriptResult* r,
                              gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  if (!w->Current(ucm)) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (v == nullptr || !jsc_value_is_object(v)) return;
  std::string kind = JsString(v, "k");
  std::string message = JsString(v, "m");
  std::string source = JsString(v, "u");
  std::string doc_origin = JsString(v, "o");
  bool main_frame = JsBool(v, "f");
  if (kind == "drag") {
    if (main_frame) w->owner_.DragPressed();
    return;
  }
  if (kind != "msg") return;
  if (message.rfind(kReservedPrefix, 0) == 0) {
    if (message == kRuntimeReady && main_frame && w->MayRunScripts(source, doc_origin)) {
      w->SetReady(true);
    } else if (message == kDragMessage && main_frame && w->MayRunScripts(source, doc_origin)) {
      w->owner_.DragPressed();
    }
    return;
  }
  OriginInfo origin;
  origin.source = source;
  origin.is_main_frame = main_frame;
  origin.origin = doc_origin;
  origin.ancestor_origins = JsStrings(v, "a");
  // The top-level origin is what the top document itself is, as the browser holding
  // the frame sees it: for the main frame its own, for a frame the outermost of its
  // holders. The view's address can already name a navigation that has not committed.
  if (main_frame) {
    origin.top_source = source;
    origin.top_origin = doc_origin;
  } else {
    const gchar* top = webkit_web_view_get_uri(w->view_);
    origin.top_source = top != nullptr ? top : "";
    if (!origin.ancestor_origins.empty()) origin.top_origin = origin.ancestor_origins.back();
  }
  w->owner_.PageMessage(std::move(message), std::move(origin));
}

void WebView::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent e, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  // A view that was replaced must not touch the scripts held for the next one.
  if (!w->Current(view)) return;
  switch (e) {
    case WEBKIT_LOAD_STARTED:
      w->LoadStarting();
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document must announce itself before scripts run in it again.
      w->Committed();
      break;
    case WEBKIT_LOAD_FINISHED:
      if (w->uncommitted_) {  // the load failed before replacing the document
        w->uncommitted_ = false;
        if (w->host_load_) {
          // What was written for the document that never came goes with it.
          w->host_load_ = false;
          w->DropHeld([](std::uint64_t script_doc, std::uint64_t doc) { return script_doc > doc; });
        }
        w->SetReady(w->ready_before_load_);
      }
      break;
    default:
      break;
  }
}

gboolean WebView::OnLoadFailed(WebKitWebView* view, WebKitLoadEvent e, gchar* uri, GError* error,
                               gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  if (!w->Current(view)) return TRUE;
  // Only a load that never brought a document is the page's failure; either way the
  // engine's own error page is never shown.
  if (e == WEBKIT_LOAD_STARTED && IsPageFailure(error)) {
    PageLoad load;
    load.kind = PageLoad::Kind::Failed;
    load.url = uri != nullptr ? uri : "";
    load.error = error != nullptr ? error->message : "";
    w->owner_.PageLoaded(load);
  }
  return TRUE;
}

gboolean WebView::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType t, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  if (!w->Current(view)) {
    webkit_policy_decision_ignore(d);  // a replaced view goes nowhere
    return TRUE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);  // pages open no windows of their own
    return TRUE;
  }
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string uri = raw != nullptr ? raw : "";
  if (IsBlank(uri) || IsAssetUri(uri) == w->shell_view_) return FALSE;
  webkit_policy_decision_ignore(d);
  // A shell page (the offline page) leaves for the site: the site is loaded in a
  // view of the site context. Shell pages embed no frames (their policy forbids
  // them), so this is the main frame navigating.
  if (w->shell_view_) w->owner_.LeaveForSite(uri);
  // A site page may not enter the local asset origin; only the host loads it there.
  return TRUE;
}

gboolean WebView::OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  std::vector<PermissionKind> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) {
    auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r);
    if (webkit_user_media_permission_is_for_audio_device(m))
      kinds.push_back(PermissionKind::Microphone);
    if (webkit_user_media_permission_is_for_video_device(m))
      kinds.push_back(PermissionKind::Camera);
    if (kinds.empty()) kinds.push_back(PermissionKind::Unknown);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::Notifications);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::ClipboardRead);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r)) {
    kinds.push_back(PermissionKind::OtherSensors);
  } else {
    kinds.push_back(PermissionKind::Unknown);
  }
  bool deny = false, allow = true;
  for (auto k : kinds) {
    auto s = w->opts_.permissions[static_cast<size_t>(k)];
    deny |= s == PermissionState::Deny;
    allow &= s == PermissionState::Allow;
  }
  if (deny) {
    webkit_permission_request_deny(r);
    return TRUE;
  }
  if (allow) {
    webkit_permission_request_allow(r);
    return TRUE;
  }
  return FALSE;  // WebKit's own default
}

gboolean WebView::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self) {
  ui_thread.AssertHeld();
  return static_cast<WebView*>(self)->opts_.default_context_menu ? FALSE : TRUE;
}

void WebView::OnCrashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                        gpointer self) {
  ui_thread.AssertHeld();
  auto* w = static_cast<WebView*>(self);
  if (!w->Current(view)) return;
  // Scripts held for the dead document must not run in the one loaded next.
  w->ready_ = false;
  w->uncommitted_ = false;
  w->held_.clear();
  if (w->logger_ != nullptr) {
    w->logger_->Warn("页面进程退出了",
                     {{"window", w->name_}, {"reason", static_cast<int>(reason)}});
  }
  w->owner_.PageCrashed();
}

gboolean WebView::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  ui_thread.AssertHeld();
  return static_cast<WebView*>(self)->owner_.ButtonPressed(*e) ? TRUE : FALSE;
}

gboolean WebView::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  ui_thread.AssertHeld();
  static_cast<WebView*>(self)->owner_.ButtonReleased(*e);
  return FALSE;
}

}  // namespace cvl::host::gtk
