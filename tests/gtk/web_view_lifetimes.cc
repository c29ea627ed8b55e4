// The engine's objects behind a window's page can outlive the window and can be
// replaced under it: what they report then must not reach the window.
#include "gtk/host_fixture.h"
// After the tests' own headers: Xlib's macros would rename their words.
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

namespace cvl::host::gtk::testing {
namespace {

// The web view a window shows, found through its native window as any GTK code can.
WebKitWebView* ViewOf(Window& w) {
  GdkWindow* native = gdk_x11_window_lookup_for_display(gdk_display_get_default(), w.Handle());
  if (native == nullptr) return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(native, &widget);
  if (widget == nullptr || !GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

bool HasHandler(gpointer object, const char* signal) {
  guint id = g_signal_lookup(signal, G_OBJECT_TYPE(object));
  return g_signal_handler_find(object, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr, nullptr) != 0;
}

class WebViewLifetimes : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeApp();
    assets_ = [](const AssetRequest&) -> AssetResponse {
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><title>shell</title>"};
    };
  }
};

TEST_F(WebViewLifetimes, AClosedWindowLeavesNoHandlerOnItsViewOrContentManager) {
  auto made = app_->CreateWindow(Options("gone", "/gone.html"));
  ASSERT_TRUE(made.ok());
  WebKitWebView* view = ViewOf(**made);
  ASSERT_NE(view, nullptr);
  // Kept alive past the window, as the engine may keep them.
  g_object_ref(view);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_object_ref(content);
  ASSERT_TRUE(HasHandler(view, "load-changed"));
  ASSERT_TRUE(HasHandler(content, "script-message-received"));

  (*made)->Close();
  ASSERT_TRUE(Pump([&] { return app_->FindWindow("gone") == nullptr; }));
  made->reset();
  EXPECT_FALSE(HasHandler(view, "load-changed"));
  EXPECT_FALSE(HasHandler(view, "web-process-terminated"));
  EXPECT_FALSE(HasHandler(content, "script-message-received"));
  g_object_unref(content);
  g_object_unref(view);
}

// A load of the site fails; before the window hears of it, the host has already
// replaced that view by loading a shell page. The failure is of a view that is gone
// and must not be told as a failure of the new load.
TEST_F(WebViewLifetimes, NewsOfAReplacedViewIsNotTold) {
  auto seen = std::make_shared<std::vector<PageLoad>>();
  WindowOptions o = Options("main", "about:blank");
  o.on_page_load = [seen](const PageLoad& l) { seen->push_back(l); };
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Window> w = *made;
  ASSERT_TRUE(Pump([&] { return !seen->empty(); }));  // about:blank committed
  seen->clear();

  // At the failure, the shell page is loaded ahead of everything else queued.
  struct Replace {
    std::shared_ptr<Window> window;
    bool armed = true;
  } replace{w};
  guint signal = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
  gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer p) -> gboolean {
        auto* r = static_cast<Replace*>(p);
        if (!r->armed) return TRUE;
        r->armed = false;
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer p) -> gboolean {
              static_cast<Replace*>(p)->window->SetUrl("/offline.html");
              return G_SOURCE_REMOVE;
            },
            p, nullptr);
        return TRUE;
      },
      &replace, nullptr);
  w->SetUrl("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/");
  ASSERT_TRUE(Pump([&] {
    for (const auto& l : *seen) {
      if (l.kind == PageLoad::Kind::Committed &&
          l.url == std::string(kAssetOrigin) + "/offline.html")
        return true;
    }
    return false;
  }));
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_FALSE(replace.armed);
  for (const auto& l : *seen) EXPECT_NE(l.kind, PageLoad::Kind::Failed) << l.url;
}

}  // namespace
}  // namespace cvl::host::gtk::testing
