// The engine floor: one window, one page, one script-message handler in the page's
// own world (window.webkit.messageHandlers.floor). The page posts one message when it
// has loaded; the program prints when that message arrived
// (wall-clock nanoseconds, so a caller can subtract the moment it started us) and
// keeps running until it is told to end.
//
//   corvella-floor URL DATA_FOLDER
//
// Prints "first-message <ns since the epoch> <text>" on standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

long long WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  static bool seen = false;
  long long at = WallNanos();
  if (seen) return;
  seen = true;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::printf("first-message %lld %s\n", at, text);
  std::fflush(stdout);
  g_free(text);
}

gboolean OnEndSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DATA_FOLDER\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, OnEndSignal, nullptr);
  g_unix_signal_add(SIGINT, OnEndSignal, nullptr);

  // A persistent data folder, as any real program keeps one.
  gchar* data = g_build_filename(argv[2], "data", nullptr);
  gchar* cache = g_build_filename(argv[2], "cache", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "corvella-floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);

  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
