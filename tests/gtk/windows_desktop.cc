// Windows, the local asset origin and the desktop calls on a real X server.
#include <unistd.h>

#include <cstdio>

#include "gtk/host_fixture.h"

// After the test framework: Xlib's macros (None, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#undef Status
#undef Bool

namespace cvl::host::gtk::testing {
namespace {

// A connection of the test's own, to look at what reached the X server.
class XView {
 public:
  XView() : d_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* d() { return d_; }
  std::vector<unsigned long> Atoms(NativeHandle w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, type, &actual,
                           &format, &n, &after, &data) == Success &&
        data != nullptr) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  std::string Utf8(NativeHandle w, const char* name) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &actual, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  bool HasState(NativeHandle w, const char* state) {
    Atom a = XInternAtom(d_, state, False);
    for (auto s : Atoms(w, "_NET_WM_STATE", XA_ATOM)) {
      if (s == a) return true;
    }
    return false;
  }
  int InputRects(NativeHandle w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
    if (r != nullptr) XFree(r);
    return count;
  }

 private:
  Display* d_;
};

class Windows : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    MakeAppFor(server_.Origin());
  }
  // Waits until the X server has seen everything GTK sent.
  void SyncX() {
    gdk_display_sync(gdk_display_get_default());
    PumpFor(50);
  }
  // A page that tells its size ("size 400x300") when it is ready and on every resize.
  std::string SizedPage() {
    server_.Page("/sized",
                 "<!doctype html><body><script>function tell(){cvlHost.postMessage('size ' + "
                 "innerWidth + 'x' + innerHeight);}"
                 "cvlHost.ready.then(tell); addEventListener('resize', tell);</script>");
    return server_.Url("/sized");
  }
  PageServer server_;
  XView x_;
};

TEST_F(Windows, AssetOriginServesGetAndHeadWithStatusAndHeaders) {
  assets_ = [](const AssetRequest& r) -> AssetResponse {
    if (r.path == "/index.html") {
      return {200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html><script>
        (async function () {
          await cvlHost.ready;
          cvlHost.postMessage('origin:' + location.origin);
          var g = await fetch('/data.txt?x=1');
          cvlHost.postMessage('get:' + g.status + ':' + g.headers.get('X-Test') + ':' + await g.text());
          var h = await fetch('/data.txt', {method: 'HEAD'});
          cvlHost.postMessage('head:' + h.status + ':' + h.headers.get('X-Test') + ':' + (await h.text()).length);
          var m = await fetch('/missing');
          cvlHost.postMessage('missing:' + m.status);
        })();
      </script>)"};
    }
    if (r.path == "/data.txt") {
      return {201, {{"Content-Type", "text/plain"}, {"X-Test", "yes"}}, "payload"};
    }
    return {404, {{"Content-Type", "text/plain"}}, "not found"};
  };
  auto w = app_->CreateWindow(Options("menu", "/index.html", true));
  ASSERT_TRUE(w.ok());
  auto origin = WaitMessage("menu", "origin:" + std::string(kAssetOrigin));
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->origin->source, std::string(kAssetOrigin) + "/index.html");
  EXPECT_TRUE(WaitMessage("menu", "get:201:yes:payload").has_value());
  EXPECT_TRUE(WaitMessage("menu", "head:201:yes:0").has_value());
  EXPECT_TRUE(WaitMessage("menu", "missing:404").has_value());
  bool saw_head = false, saw_query = false;
  for (const auto& r : asset_requests_) {
    saw_head |= r.method == "HEAD" && r.path == "/data.txt";
    saw_query |= r.method == "GET" && r.path == "/data.txt" && r.query == "x=1";
  }
  EXPECT_TRUE(saw_head);
  EXPECT_TRUE(saw_query);
}

TEST_F(Windows, ShellPageLeavingForTheSiteAndSitePageKeptOutOfTheShell) {
  server_.Page("/site",
               "<!doctype html><script>cvlHost.ready.then(function(){"
               "cvlHost.postMessage('site-loaded');"
               "location.href='cvl-asset://app/inside.html';"
               "setTimeout(function(){cvlHost.postMessage('still-site');}, 500);});</script>");
  assets_ = [this](const AssetRequest& r) -> AssetResponse {
    if (r.path == "/offline.html") {
      return {200,
              {{"Content-Type", "text/html"}},
              "<!doctype html><script>cvlHost.ready.then(function(){cvlHost.postMessage('offline');"
              "location.replace('" +
                  server_.Url("/site") + "');});</script>"};
    }
    return {200,
            {{"Content-Type", "text/html"}},
            "<!doctype html><script>cvlHost.postMessage('shell-reached')</script>"};
  };
  auto w = app_->CreateWindow(Options("main", "/offline.html", true));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(WaitMessage("main", "offline").has_value());
  auto site = WaitMessage("main", "site-loaded");
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->origin->source, server_.Url("/site"));
  auto still = WaitMessage("main", "still-site");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->origin->source, server_.Url("/site"));
  for (const auto& m : messages_) EXPECT_NE(m.text, "shell-reached");
  // The host itself may still take the window back to the local origin.
  (*w)->SetUrl("/offline.html");
  int offline = 0;
  ASSERT_TRUE(Pump([&] {
    offline = 0;
    for (auto& m : messages_) offline += m.text == "offline";
    return offline == 2;
  }));
}

TEST_F(Windows, OptionsReachTheXServer) {
  WindowOptions o = Options("tip", "about:blank");
  o.title = "青柚盒 提示";
  o.frameless = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  auto w = app_->CreateWindow(o);
  ASSERT_TRUE(w.ok());
  SyncX();
  NativeHandle h = (*w)->Handle();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(x_.Utf8(h, "_NET_WM_NAME"), "青柚盒 提示");
  EXPECT_TRUE(x_.HasState(h, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(x_.HasState(h, "_NET_WM_STATE_SKIP_TASKBAR"));
  auto motif = x_.Atoms(h, "_MOTIF_WM_HINTS", AnyPropertyType);
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2);  // decorations given
  EXPECT_EQ(motif[2], 0u);    // and none
  (*w)->SetTitle("换了标题");
  SyncX();
  EXPECT_EQ(x_.Utf8(h, "_NET_WM_NAME"), "换了标题");
  EXPECT_EQ(app_->desktop().WindowProcessId(h), getpid());
}

TEST_F(Windows, ClickThroughIsSetAndClearedHiddenOrShown) {
  auto w = app_->CreateWindow(Options("ball", "about:blank", true));
  ASSERT_TRUE(w.ok());
  NativeHandle h = (*w)->Handle();
  (*w)->SetIgnoreMouseEvents(true);
  SyncX();
  EXPECT_EQ(x_.InputRects(h), 0) << "hidden window still takes clicks";
  (*w)->Show();
  SyncX();
  EXPECT_EQ(x_.InputRects(h), 0) << "shown window still takes clicks";
  (*w)->SetIgnoreMouseEvents(false);
  SyncX();
  EXPECT_GT(x_.InputRects(h), 0);
  (*w)->Hide();
  (*w)->SetIgnoreMouseEvents(true);
  SyncX();
  EXPECT_EQ(x_.InputRects(h), 0);
}

TEST_F(Windows, HooksRunFirstAndCanKeepTheWindowOpen) {
  auto made = app_->CreateWindow(Options("extra-1", "about:blank"));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  std::vector<std::string> order;
  bool keep = true;
  w->OnEvent(WindowEvent::Closing, [&] { order.push_back("listener"); });
  ListenerId hook = w->HookEvent(WindowEvent::Closing, [&](EventHookContext& c) {
    order.push_back("hook");
    if (keep) c.Cancel();
  });
  w->Close();
  EXPECT_EQ(order, std::vector<std::string>{"hook"});
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(app_->FindWindow("extra-1"), w);
  // The window manager's close button goes the same way.
  GdkEvent* del = gdk_event_new(GDK_DELETE);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (gw != nullptr && gdk_x11_window_get_xid(gw) == w->Handle()) {
      del->any.window = GDK_WINDOW(g_object_ref(gw));
      gtk_main_do_event(del);
    }
  }
  g_list_free(tops);
  gdk_event_free(del);
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "hook"}));
  EXPECT_TRUE(w->IsVisible());

  keep = false;
  NativeHandle h = w->Handle();
  w->Close();
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "hook", "hook", "listener"}));
  EXPECT_EQ(app_->FindWindow("extra-1"), nullptr);
  EXPECT_FALSE(w->IsVisible());
  SyncX();
  EXPECT_FALSE(app_->desktop().IsWindow(h));
  w->RemoveListener(hook);
  w->Close();  // closing again does nothing
}

TEST_F(Windows, MovesSettleIntoOneMoveEnded) {
  auto made = app_->CreateWindow(Options("quick", "about:blank"));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  SyncX();
  int moved = 0, resized = 0;
  w->OnEvent(WindowEvent::MoveEnded, [&] { ++moved; });
  w->OnEvent(WindowEvent::ResizeEnded, [&] { ++resized; });
  w->SetPhysicalBounds({100, 120, 400, 300});
  SyncX();
  ASSERT_TRUE(Pump([&] { return w->PhysicalBounds().x == 100; }, 5000));
  w->SetPhysicalBounds({130, 150, 400, 300});
  SyncX();
  EXPECT_EQ(moved, 0);  // still moving: no quiet period yet
  // The quiet period starts at the window's last configure, which comes when the
  // display sends it: time goes on until it has been seen.
  auto quiet = [&](const std::function<bool()>& done) {
    return Pump(
        [&] {
          clock_.Advance(std::chrono::milliseconds(250));
          return done();
        },
        5000);
  };
  ASSERT_TRUE(quiet([&] { return moved == 1; }));
  EXPECT_EQ(resized, 0);
  EXPECT_EQ(w->PhysicalBounds(), (Rect{130, 150, 400, 300}));

  // A direct move of the native window, as the pet's frames do it.
  ASSERT_TRUE(app_->desktop().MoveWindow(w->Handle(), {300, 200}).ok());
  ASSERT_TRUE(Pump([&] { return w->PhysicalBounds().x == 300; }, 5000));
  EXPECT_EQ(w->PhysicalBounds(), (Rect{300, 200, 400, 300}));
  w->SetPhysicalBounds({300, 200, 500, 320});
  ASSERT_TRUE(quiet([&] { return moved == 2 && resized == 1; }));
  EXPECT_EQ(w->PhysicalBounds(), (Rect{300, 200, 500, 320}));
}

// The pet's frames: many direct moves in a row, each answered by a configure that the
// window passes over quickly. The quiet period still runs from the last one, and the
// toolkit and the page still follow a resize that comes after them.
TEST_F(Windows, DirectMovesSettleOnceAndLeaveThePageSized) {
  auto made = app_->CreateWindow(Options("quick", SizedPage()));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  w->SetPhysicalBounds({100, 100, 400, 300});
  ASSERT_TRUE(WaitMessage("quick", "size 400x300").has_value());
  int moved = 0, resized = 0;
  w->OnEvent(WindowEvent::MoveEnded, [&] { ++moved; });
  w->OnEvent(WindowEvent::ResizeEnded, [&] { ++resized; });
  auto settled = [&] {
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(std::chrono::milliseconds(250));
      PumpFor(20);
    }
  };
  settled();
  moved = resized = 0;

  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(w->MoveNow({100 + 10 * i, 100}).ok());
    // Reading the place waits for the move to reach the display; the sync then brings
    // its configure to the window.
    ASSERT_EQ(w->PhysicalBounds().x, 100 + 10 * i);
    SyncX();
    clock_.Advance(std::chrono::milliseconds(150));
    PumpFor(20);
    ASSERT_EQ(moved, 0) << "settled while still moving, after move " << i;
  }
  settled();
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(resized, 0);

  w->SetPhysicalBounds({180, 100, 500, 320});
  EXPECT_TRUE(WaitMessage("quick", "size 500x320").has_value());
  settled();
  EXPECT_EQ(resized, 1);
  EXPECT_EQ(w->PhysicalBounds(), (Rect{180, 100, 500, 320}));
}

// Counts the configure events the toolkit hands out for one native window while it
// lives.
class ConfigureCount {
 public:
  explicit ConfigureCount(NativeHandle window) : window_(window) {
    gdk_event_handler_set(&ConfigureCount::Handle, this, nullptr);
  }
  ~ConfigureCount() {
    gdk_event_handler_set(reinterpret_cast<GdkEventFunc>(gtk_main_do_event), nullptr, nullptr);
  }
  int count() const { return count_; }

 private:
  static void Handle(GdkEvent* e, gpointer self) {
    auto* c = static_cast<ConfigureCount*>(self);
    if (e->type == GDK_CONFIGURE && e->configure.window != nullptr &&
        gdk_x11_window_get_xid(e->configure.window) == c->window_) {
      ++c->count_;
    }
    gtk_main_do_event(e);
  }
  NativeHandle window_;
  int count_ = 0;
};

// Sixty direct moves a second would wake the UI thread sixty times for their
// configures: the window stops listening for them while such moves come. It listens
// again for a resize (which the toolkit carries out only once its configure came) and
// once the moves stopped, and then the toolkit knows where the window is.
TEST_F(Windows, DirectMovesGoUnheardUntilTheyStopOrTheWindowIsResized) {
  auto made = app_->CreateWindow(Options("ball", SizedPage()));
  ASSERT_TRUE(made.ok());
  auto w = *made;
  w->SetPhysicalBounds({100, 100, 300, 200});
  ASSERT_TRUE(WaitMessage("ball", "size 300x200").has_value());
  SyncX();
  int moved = 0;
  w->OnEvent(WindowEvent::MoveEnded, [&] { ++moved; });
  GdkWindow* gw = gdk_x11_window_lookup_for_display(gdk_display_get_default(), w->Handle());
  ASSERT_NE(gw, nullptr);
  // Each move reaches the display, and whatever it sends back is handled, before the
  // next one.
  auto moves = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      ASSERT_TRUE(w->MoveNow({100 + 5 * i, 100}).ok());
      ASSERT_EQ(w->PhysicalBounds().x, 100 + 5 * i);
      PumpFor(5);
    }
  };
  auto origin = [&] {
    int x = 0, y = 0;
    gdk_window_get_position(gw, &x, &y);
    return Point{x, y};
  };

  {
    ConfigureCount configures(w->Handle());
    moves(1, 40);
    // The first move's may come before the window stopped listening.
    EXPECT_LE(configures.count(), 2);
    EXPECT_NE(origin(), (Point{300, 100})) << "the toolkit heard every move";

    // A resize in the middle: the toolkit and the page follow it, and the moves after
    // it go unheard again.
    w->SetPhysicalBounds({300, 100, 360, 240});
    ASSERT_TRUE(WaitMessage("ball", "size 360x240").has_value());
    const int afterResize = configures.count();
    moves(41, 40);
    EXPECT_LE(configures.count(), afterResize + 2);

    // Still moving as far as the window can tell: nothing settles while the moves come
    // a quarter of a second apart.
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(std::chrono::milliseconds(250));
      moves(81 + i, 1);
    }
    EXPECT_EQ(moved, 0);
    // The moves have stopped: at the next look the window listens again and the
    // toolkit is told the place.
    const int beforeEnd = configures.count();
    ASSERT_TRUE(Pump(
        [&] {
          clock_.Advance(std::chrono::milliseconds(250));
          return configures.count() > beforeEnd;
        },
        5000));
    EXPECT_EQ(origin(), (Point{100 + 5 * 84, 100}));
  }
  ASSERT_TRUE(Pump(
      [&] {
        clock_.Advance(std::chrono::milliseconds(100));
        return moved > 0;
      },
      5000));
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(w->PhysicalBounds(), (Rect{100 + 5 * 84, 100, 360, 240}));

  // Listening again means hearing an ordinary move at once.
  w->SetPhysicalBounds({150, 160, 360, 240});
  ASSERT_TRUE(Pump([&] { return origin() == Point{150, 160}; }, 5000));
}

TEST_F(Windows, DesktopCallsAnswer) {
  auto& desk = app_->desktop();
  XWarpPointer(x_.d(), None, DefaultRootWindow(x_.d()), 0, 0, 0, 0, 123, 45);
  XSync(x_.d(), False);
  auto p = desk.PointerPosition();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, (Point{123, 45}));
  auto idle = desk.IdleTime();
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_LT(*idle, std::chrono::hours(1));
  EXPECT_EQ(desk.CurrentProcessId(), getpid());

  auto w = app_->CreateWindow(Options("main", "about:blank"));
  ASSERT_TRUE(w.ok());
  NativeHandle h = (*w)->Handle();
  (*w)->Focus();
  SyncX();
  ASSERT_TRUE(Pump([&] { return desk.ForegroundWindow() == h; }, 5000));
  EXPECT_TRUE(desk.IsWindow(h));
  EXPECT_TRUE(desk.IsWindowVisible(h));
  EXPECT_FALSE(desk.IsWindow(0));

  auto hidden = app_->CreateWindow(Options("tip", "about:blank", true));
  ASSERT_TRUE(hidden.ok());
  NativeHandle th = (*hidden)->Handle();
  EXPECT_FALSE(desk.IsWindowVisible(th));
  ASSERT_TRUE(desk.ShowWithoutActivating(th).ok());
  SyncX();
  EXPECT_TRUE((*hidden)->IsVisible());
  EXPECT_TRUE(desk.IsWindowVisible(th));
  EXPECT_EQ(desk.ForegroundWindow(), h);  // the foreground stayed where it was
}

TEST_F(Windows, FullscreenWindowCoveringTheScreen) {
  auto screens = app_->Screens();
  ASSERT_FALSE(screens.empty());
  auto primary = app_->PrimaryScreen();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->physical_bounds, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(app_->ScreenById(primary->id)->id, primary->id);
  auto& desk = app_->desktop();
  // Another program's full-screen window.
  Display* d = x_.d();
  ::Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0);
  auto before = desk.IsFullscreenOn(other, *primary);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(*before) << "not mapped yet";
  Atom fs = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d, other, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&fs), 1);
  XMapWindow(d, other);
  XSync(d, False);
  EXPECT_TRUE(*desk.IsFullscreenOn(other, *primary));
  EXPECT_FALSE(*desk.IsFullscreenOn(0, *primary));
  XResizeWindow(d, other, 640, 800);
  XSync(d, False);
  EXPECT_FALSE(*desk.IsFullscreenOn(other, *primary));
  XDestroyWindow(d, other);
  XSync(d, False);
}

TEST_F(Windows, PageRendersChineseText) {
  server_.Page("/render", R"(<!doctype html><meta charset=utf-8>
    <body style="margin:0;background:#f7f0e8;color:#a05337;font:32px sans-serif">
    <h1 style="margin:20px">连不上青柚盒</h1><p style="margin:20px">请检查这台电脑的网络。</p>
    <script>cvlHost.ready.then(function(){
      var b = document.querySelector('h1').getBoundingClientRect();
      cvlHost.postMessage('heading ' + [b.left, b.top, b.width, b.height].map(Math.round).join(' '));
    });</script>)");
  WindowOptions o = Options("main", server_.Url("/render"));
  o.position = Point{0, 0};
  o.width = 640;
  o.height = 360;
  o.frameless = true;
  auto w = app_->CreateWindow(o);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Pump([&] { return !MessagesFrom("main").empty(); }));
  long v[4] = {};
  ASSERT_EQ(std::sscanf(MessagesFrom("main")[0].text.c_str(), "heading %ld %ld %ld %ld", &v[0],
                        &v[1], &v[2], &v[3]),
            4)
      << MessagesFrom("main")[0].text;
  const Rect heading{v[0], v[1], v[2], v[3]};
  const Rgb background{247, 240, 232}, ink{160, 83, 55};
  // The first paint may still be on its way on a loaded machine: look until the page
  // is on the screen, glyphs in the heading's colour on its background.
  Screenshot shot;
  bool painted = Pump(
      [&] {
        shot = Screenshot::Take({0, 0, 640, 360});
        return shot.At(600, 340) == background && shot.Count(heading, ink, 8) >= 100;
      },
      10000);
  shot.SavePng("gtk-window.png");  // for a person to look at
  ASSERT_TRUE(painted) << "corner " << shot.At(600, 340) << ", heading pixels "
                       << shot.Count(heading, ink, 8) << " (gtk-window.png)";
  // Glyphs, not one block of colour: most of the heading's box is still background.
  const int area = static_cast<int>(heading.width * heading.height);
  EXPECT_LT(shot.Count(heading, ink, 8), area / 2);
  EXPECT_GT(shot.Count(heading, background), area / 4);
  // Nothing of the heading's colour outside the text.
  EXPECT_EQ(shot.Count({0, 300, 640, 60}, ink, 8), 0);
}

TEST_F(Windows, PermissionTableAnswersTheRequests) {
  server_.Page("/geo", R"(<!doctype html><script>cvlHost.ready.then(function(){
    navigator.geolocation.getCurrentPosition(function(){ cvlHost.postMessage('geo:ok'); },
      function(e){ cvlHost.postMessage('geo:' + e.code); }, {timeout: 3000});});</script>)");
  // Shown: WebKit asks for a hidden page's location only once it becomes visible.
  WindowOptions deny = Options("extra-1", server_.Url("/geo"));
  deny.permissions[static_cast<size_t>(PermissionKind::Geolocation)] = PermissionState::Deny;
  WindowOptions allow = Options("extra-2", server_.Url("/geo"));
  allow.permissions[static_cast<size_t>(PermissionKind::Geolocation)] = PermissionState::Allow;
  ASSERT_TRUE(app_->CreateWindow(deny).ok());
  ASSERT_TRUE(app_->CreateWindow(allow).ok());
  EXPECT_TRUE(WaitMessage("extra-1", "geo:1").has_value());  // PERMISSION_DENIED
  ASSERT_TRUE(Pump([&] { return !MessagesFrom("extra-2").empty(); }));
  EXPECT_NE(MessagesFrom("extra-2")[0].text, "geo:1");  // let through: no location here
}

// Runs xdotool with these arguments (no shell) and waits for it.
bool XDo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  return g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr) &&
         status == 0;
}

TEST_F(Windows, PressOnADragRegionMovesTheWindow) {
  // The page reports where the pointer went down and came up, so the test waits for
  // the input to arrive rather than for a while.
  server_.Page("/drag", R"(<!doctype html><body style="margin:0">
    <div style="height:60px;background:#a05337;--cvl-drag:drag">bar
      <button style="--cvl-drag:no-drag">x</button></div>
    <script>
      ['mousedown', 'mouseup'].forEach(function (type) {
        document.addEventListener(type, function (e) {
          cvlHost.postMessage(type + ' ' + e.clientX + ',' + e.clientY);
        });
      });
      cvlHost.ready.then(function(){cvlHost.postMessage('drag-ready')});</script>)");
  WindowOptions o = Options("ball", server_.Url("/drag"));
  o.position = Point{0, 0};
  o.frameless = true;
  o.drag_regions = true;
  auto made = app_->CreateWindow(o);
  ASSERT_TRUE(made.ok());
  auto w = *made;
  int move_ended = 0;
  w->OnEvent(WindowEvent::MoveEnded, [&] { ++move_ended; });
  ASSERT_TRUE(WaitMessage("ball", "drag-ready").has_value());
  auto has = [&](NativeEvent::Kind k) {
    for (auto& e : native_) {
      if (e.kind == k && e.window == w->Handle()) return true;
    }
    return false;
  };
  // A press below the bar moves nothing. A press on a drag region is reported before
  // the page's own handlers see it, so once the page has the press, so would we.
  if (!XDo({"mousemove", "200", "100", "mousedown", "1"})) GTEST_SKIP() << "no xdotool";
  ASSERT_TRUE(WaitMessage("ball", "mousedown 200,100", 5000).has_value()) << "the press got lost";
  ASSERT_TRUE(XDo({"mouseup", "1"}));
  ASSERT_TRUE(WaitMessage("ball", "mouseup 200,100", 5000).has_value());
  EXPECT_FALSE(has(NativeEvent::Kind::MoveLoopEntered));

  ASSERT_TRUE(XDo({"mousemove", "100", "20", "mousedown", "1"}));
  ASSERT_TRUE(Pump([&] { return has(NativeEvent::Kind::MoveLoopEntered); }, 5000));
  ASSERT_TRUE(XDo({"mousemove", "160", "90"}));
  // The window follows the pointer while the button is down.
  ASSERT_TRUE(
      Pump([&] { return w->PhysicalBounds().x == 60 && w->PhysicalBounds().y == 70; }, 5000))
      << "the window stayed at " << w->PhysicalBounds().x << "," << w->PhysicalBounds().y;
  ASSERT_TRUE(XDo({"mouseup", "1"}));
  ASSERT_TRUE(Pump(
      [&] {
        clock_.Advance(std::chrono::milliseconds(150));
        return has(NativeEvent::Kind::MoveLoopLeft) && move_ended == 1;
      },
      5000));
  Rect b = w->PhysicalBounds();
  EXPECT_EQ(b.x, 60);
  EXPECT_EQ(b.y, 70);
}

}  // namespace
}  // namespace cvl::host::gtk::testing
