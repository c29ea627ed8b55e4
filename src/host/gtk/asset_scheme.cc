#include "host/gtk/asset_scheme.h"

#include <libsoup/soup.h>

#include "host/gtk/gtk_host.h"
#include "host/gtk/page_runtime.h"

namespace cvl::host::gtk {

namespace {

// Seconds between two looks of an engine process at its own memory use; a look reads
// the whole memory map of the process.
constexpr double kEngineMemoryPoll = 120.0;

// Whether a graphics device the engine can draw with is there.
bool HasRenderNode() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) found |= g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

// A JSON list of strings, for the page script.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

bool IsAssetUri(std::string_view uri) {
  return uri.size() > kAssetScheme.size() && uri[kAssetScheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.data(), kAssetScheme.data(), kAssetScheme.size()) == 0;
}

WebContexts::WebContexts(const AppOptions& opts) : assets_(opts.assets) {
  if (!opts.site_origin.empty()) script_origins_.push_back(opts.site_origin);
  script_origins_.emplace_back(kAssetOrigin);
  main_script_ = kMainScriptTemplate;
  main_script_.replace(main_script_.find("@ORIGINS@"), 9, JsonList(script_origins_));
  // Without a graphics device (a virtual machine, a remote desktop, a virtual display)
  // the engine's accelerated drawing only falls back after seconds: a window would stay
  // blank that long after its page has loaded. Such machines draw in software at once.
  software_rendering_ = !HasRenderNode();
  if (software_rendering_ && opts.logger) {
    opts.logger->Info("这台电脑没有显卡设备，页面用软件绘制");
  }

  // Left to itself the engine watches the machine's memory from this process, reading
  // files under /proc a byte at a time every few seconds (every second on a loaded
  // machine), whatever the pages do: most of what a shell at rest would cost. It goes;
  // each of the engine's processes still looks at its own size, at a slow pace, and
  // frees what it can when it grows past its limit. A setting made outside wins.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kEngineMemoryPoll);
  webkit_website_data_manager_set_memory_pressure_settings(memory);

  // Site pages keep their data in the engine's folder; shell pages need none.
  WebKitWebsiteDataManager* site_data = nullptr;
  if (!opts.data_folder.empty()) {
    std::string engine = opts.data_folder + "/" + std::string(kEngineDataFolder);
    std::string data = engine + "/data", cache = engine + "/cache";
    site_data = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
  } else {
    site_data = webkit_website_data_manager_new_ephemeral();
  }
  site_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                          site_data, "memory-pressure-settings", memory, nullptr));
  g_object_unref(site_data);
  WebKitWebsiteDataManager* shell_data = webkit_website_data_manager_new_ephemeral();
  shell_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", shell_data,
                                      "memory-pressure-settings", memory, nullptr));
  g_object_unref(shell_data);
  webkit_memory_pressure_settings_free(memory);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(shell_, scheme.c_str(), OnAsset, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(shell_), scheme.c_str());
  shell_anchor_window_ = gtk_offscreen_window_new();
  g_object_ref_sink(shell_anchor_window_);
  shell_anchor_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(shell_));
  gtk_container_add(GTK_CONTAINER(shell_anchor_window_), GTK_WIDGET(shell_anchor_));
  webkit_web_view_load_uri(shell_anchor_, "about:blank");
}

WebContexts::~WebContexts() {
  gtk_widget_destroy(shell_anchor_window_);
  g_object_unref(shell_anchor_window_);
  g_object_unref(site_);
  g_object_unref(shell_);
}

void WebContexts::OnAsset(WebKitURISchemeRequest* request, gpointer self) {
  auto* contexts = static_cast<WebContexts*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  gchar *host = nullptr, *path = nullptr, *query = nullptr;
  AssetResponse resp{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
  std::string method = "GET";
  if (const gchar* m = webkit_uri_scheme_request_get_http_method(request)) method = m;
  if (g_uri_split(uri, G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path, &query,
                  nullptr, nullptr) &&
      host != nullptr && g_ascii_strcasecmp(host, std::string(kAssetHost).c_str()) == 0 &&
      contexts->assets_) {
    AssetRequest req;
    req.method = method;
    req.path = path != nullptr && path[0] != '\0' ? path : "/";
    req.query = query != nullptr ? query : "";
    resp = contexts->assets_(req);
  }
  g_free(host);
  g_free(path);
  g_free(query);
  if (method == "HEAD") resp.body.clear();
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : resp.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(r, v.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
}

}  // namespace cvl::host::gtk
