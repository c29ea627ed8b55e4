// The tray icon as a StatusNotifierItem on a private session bus, with a small fake
// watcher written here: registration and its renewal when the watcher changes hands,
// the item's properties and calls, tooltips announced only on a change, and the two
// desktops without a tray (no watcher; a watcher without a host). The tray's menu runs
// over it with the real pointer of the virtual display. Nothing here touches the
// machine's own buses.
#include "host/gtk/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <set>

#include "assets/embedded.h"
#include "gtk/dbus_peer.h"
#include "gtk/host_fixture.h"
#include "host/gtk/bus.h"
#include "tray/fake_ball.h"
#include "tray/tray.h"

namespace cvl::host::gtk::testing {
namespace {

// The fake watcher's interface as GDBus needs it. Calls to these methods go to OnCall, reads of
// the two properties go to OnGet, and SetHost emits the two host signals.
constexpr const char* kWatcherXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)xml";
// Serves both as the bus name the watcher owns and as the interface its signals are sent on.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A panel's watcher, with or without a host that shows the items. It also plays the
// host: it reads the item's properties, calls it, and counts its NewToolTip signals.
class FakeWatcher : public Peer {
 public:
  // Puts the object and the two signal subscriptions in place before it asks for the name. A tray
  // that sees the name appear may call at once and then finds an object that answers. On a bus
  // that could not be reached, owned() stays false, which the tests assert before they go on.
  FakeWatcher(const std::string& address, bool host) : Peer(address), host_(host) {
    if (!ok()) return;
    // The setter slot is null because both properties are read-only.
    static const GDBusInterfaceVTable vtable{OnCall, OnGet, nullptr, {}};
    Register(kWatcherPath, kWatcherXml, &vtable);
    // The sender is left open because the item has not registered yet and its bus name is unknown
    // here. Path, interface and signal name do the filtering.
    tooltips_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, kItemInterface, "NewToolTip", kItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { ++static_cast<FakeWatcher*>(self)->new_tooltips; },
        this, nullptr);
    layouts_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, kMenuInterface, "LayoutUpdated", kMenuPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { ++static_cast<FakeWatcher*>(self)->layout_updates; },
        this, nullptr);
    // Comes last, so nobody can find the watcher by its name before it can answer.
    owned_ = Own(kWatcherName);
  }
  // Both subscriptions hold a raw pointer to this object, so they have to end before its counters
  // go away.
  ~FakeWatcher() override {
    if (conn_ != nullptr) g_dbus_connection_signal_unsubscribe(conn_, tooltips_);
    if (conn_ != nullptr) g_dbus_connection_signal_unsubscribe(conn_, layouts_);
  }
  // The next `n` registrations fail as a watcher whose object is not there yet.
  void Refuse(int n) { refuse_ = n; }
  bool owned() const { return owned_; }

  // The field changes before the signal goes out, so a tray that answers the signal by reading
  // IsStatusNotifierHostRegistered gets the new value.
  void SetHost(bool host) {
    host_ = host;
    Emit(kWatcherPath, kWatcherName,
         host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
  }

  // Calls a method of the item that registered; the answer comes while the test pumps.
  struct Answer {
    // Set last by the reply's callback. Until a test has pumped it to true, an empty `error` says
    // nothing about success.
    bool done = false;
    std::string error;  // empty: success
    // Stays empty when the call failed.
    Variant value;
  };
  // Needs a registration first: the call is addressed to `item`, the name the watcher was last
  // given. The call takes over the floating `args`, so a caller must not release them.
  std::shared_ptr<Answer> Call(const char* method, GVariant* args) {
    return CallAt(kItemPath, kItemInterface, method, args);
  }
  // The item's menu, read as a tray reads it.
  std::shared_ptr<Answer> CallMenu(const char* method, GVariant* args) {
    return CallAt(kMenuPath, kMenuInterface, method, args);
  }
  // Returns at once, before any reply. The callback fills the shared answer later, when the main
  // loop runs, so a test can start several calls and then wait for all of them together.
  std::shared_ptr<Answer> CallAt(const char* path, const char* interface, const char* method,
                                 GVariant* args) {
    auto answer = std::make_shared<Answer>();
    // A C callback can carry only a plain pointer, so it gets a heap copy of the shared pointer.
    // That copy keeps the answer alive even if the test has given up on the call and returned.
    auto* keep = new std::shared_ptr<Answer>(answer);
    g_dbus_connection_call(
        conn_, item.c_str(), path, interface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          // Takes the heap copy back, so it is freed on the success path and on the error path
          // alike.
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(p));
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (r == nullptr) {
            (*a)->error = err->message;
            g_error_free(err);
          } else {
            (*a)->value = Variant(r);
            // The finish call handed its reference to this callback, which has to drop it.
            g_variant_unref(r);
          }
          (*a)->done = true;
        },
        keep);
    return answer;
  }
  // A property of the item, read as a host reads it.
  Variant Property(const char* property) {
    // Works like CallAt but waits for the reply itself, so a test can use the value in the same
    // expression. It turns the main loop meanwhile, and other callbacks of the test may run during
    // the read.
    auto answer = std::make_shared<Answer>();
    auto* keep = new std::shared_ptr<Answer>(answer);
    g_dbus_connection_call(
        conn_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kItemInterface, property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(p));
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          if (r != nullptr) {
            GVariant* inner = nullptr;
            // Get wraps each property in a variant. Unpacking it here gives the callers the
            // property's own type, which several checks look at, and a second reference to
            // release.
            g_variant_get(r, "(v)", &inner);
            (*a)->value = Variant(inner);
            g_variant_unref(inner);
            g_variant_unref(r);
          }
          (*a)->done = true;
        },
        keep);
    // The result is not checked because a timeout leaves the value empty, just as a failed read
    // does.
    Pump([&] { return answer->done; }, 5000);
    return answer->value;
  }
  std::string StringProperty(const char* property) {
    Variant v = Property(property);
    if (!v) return "<none>";
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) {
      return g_variant_get_boolean(v.get()) ? "true" : "false";
    }
    return g_variant_get_string(v.get(), nullptr);
  }
  // The tooltip's title and description, as "title|description".
  std::string Tooltip() {
    Variant v = Property("ToolTip");
    // The type is checked first because unpacking with a format that does not match is a
    // programming error in GLib, not a failure it returns.
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) return "<none>";
    const gchar *title = nullptr, *body = nullptr;
    // Skips the icon name and the pixmaps. Title and body point into `v`, so they are copied into
    // the returned string while it still lives.
    g_variant_get(v.get(), "(&sa(iiay)&s&s)", nullptr, nullptr, &title, &body);
    // The bar shows where the item split its text. "青柚盒 1.2.6\n今天待办 3 · 快到期 1" comes back as "青柚盒
    // 1.2.6|今天待办 3 · 快到期 1", and a text of one line ends in a bare bar.
    return std::string(title) + "|" + body;
  }

  // Grows with each accepted registration, also when the same name comes again. Refused ones are
  // counted in `refused` instead.
  std::vector<std::string> registered;  // what RegisterStatusNotifierItem was given
  std::string item;                     // the last of them
  // Both counters run from the watcher's construction and are not reset, so a test that looks at
  // one change compares with a count taken before it.
  int new_tooltips = 0;
  int layout_updates = 0;

 private:
  // Answers each method with an empty success unless a refusal is due. Only
  // RegisterStatusNotifierItem leaves a trace here; a host that registers is simply told yes.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      // A refused call leaves `registered` and `item` as they were. After Refuse(3) the first
      // three calls fail and the fourth is taken.
      if (w->refuse_ > 0) {
        --w->refuse_;
        ++w->refused;
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "No such object path '/StatusNotifierWatcher'");
        return;
      }
      const gchar* name = nullptr;
      // The name is borrowed from the call's parameters, and the two assignments below copy it.
      g_variant_get(params, "(&s)", &name);
      w->registered.emplace_back(name);
      w->item = name;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // The interface declares two properties, so whatever is not ProtocolVersion is the question
  // whether a host is there.
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer self) {
    if (std::string_view(property) == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host_);
  }
  bool host_;
  bool owned_ = false;
  unsigned tooltips_ = 0;
  unsigned layouts_ = 0;
  // Refusals still to give; counts down to zero.
  int refuse_ = 0;

 public:
  // Counts every refusal since construction. Calling Refuse again does not reset it, so a later
  // round of a test counts on from the earlier one.
  int refused = 0;
};

// Gives each test a tray on the manual clock and records what its callbacks report. Retries wait
// for the test to advance that clock, while bus traffic needs the real main loop to be pumped.
class TrayIconTest : public PrivateSessionTest {
 protected:
  std::unique_ptr<StatusNotifierTray> Make() {
    return std::make_unique<StatusNotifierTray>(
        executor_, clock_, &logger_, [this](Task t) { executor_.Post(std::move(t)); },
        StatusNotifierOptions{"com.corvella.life", "青柚盒", Icon()});
  }
  static std::string Icon() {
    return std::string(assets::ReadBuiltIn("icons/app-64.png").value_or(""));
  }
  // The callbacks point at the fixture. Each test keeps its tray in a local variable, which goes
  // before the fixture's vectors do.
  TrayIconOptions IconOptions(std::string tooltip = "青柚盒 1.2.6") {
    TrayIconOptions o;
    o.tooltip = std::move(tooltip);
    o.on_click = [this](const TrayClick& c) { clicks_.push_back(c); };
    o.on_available = [this](bool a) { available_.push_back(a); };
    o.on_menu_opening = [this] { ++openings_; };
    o.on_menu_chosen = [this](std::uint64_t revision, std::size_t index) {
      chosen_.emplace_back(revision, index);
    };
    return o;
  }

  std::vector<TrayClick> clicks_;
  // One entry per reported change. A tray that is absent from the start adds nothing, so the first
  // entry in these tests is true.
  std::vector<bool> available_;
  int openings_ = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> chosen_;
};

TEST_F(TrayIconTest, TheItemRegistersShowsItsPropertiesAndAnswersItsCalls) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeWatcher watcher(session_.address(), true);
  ASSERT_TRUE(watcher.owned());
  // Declared before the tray, so it is destroyed after the tray that was started on it.
  Bus bus(BusKind::Session);
  auto tray = Make();
  tray->Start(bus);
  ASSERT_TRUE(tray->Show(IconOptions()).ok());
  ASSERT_TRUE(Pump([&] { return !watcher.registered.empty(); }, 10000));
  EXPECT_EQ(watcher.item, tray->BusName());
  EXPECT_EQ(tray->BusName(), "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  // A registration seen by the watcher is not yet an answer seen by the tray, so this needs a wait
  // of its own.
  EXPECT_TRUE(Pump([&] { return tray->Available().ok(); }, 5000));
  // Show on a tray that already shows its icon is refused.
  EXPECT_FALSE(tray->Show(IconOptions()).ok()) << "once per process";

  EXPECT_EQ(watcher.StringProperty("Category"), "ApplicationStatus");
  EXPECT_EQ(watcher.StringProperty("Id"), "com.corvella.life");
  EXPECT_EQ(watcher.StringProperty("Title"), "青柚盒");
  EXPECT_EQ(watcher.StringProperty("Status"), "Active");
  // False tells a host to send the primary click to Activate instead of opening the menu for it.
  EXPECT_EQ(watcher.StringProperty("ItemIsMenu"), "false");
  Variant menu = watcher.Property("Menu");
  ASSERT_TRUE(menu);
  EXPECT_TRUE(g_variant_is_of_type(menu.get(), G_VARIANT_TYPE_OBJECT_PATH));
  EXPECT_EQ(watcher.Tooltip(), "青柚盒 1.2.6|");

  // The embedded icon in every size, ARGB32 in network byte order.
  Variant icons = watcher.Property("IconPixmap");
  ASSERT_TRUE(icons);
  ASSERT_TRUE(g_variant_is_of_type(icons.get(), G_VARIANT_TYPE("a(iiay)")));
  std::set<int> sizes;
  // Decodes the same PNG independently of the tray, to have pixels to compare with.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::string png = Icon();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The pixbuf belongs to the loader, which therefore lives until the comparison is over.
  GdkPixbuf* source = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_EQ(gdk_pixbuf_get_width(source), 64);
  for (size_t i = 0; i < g_variant_n_children(icons.get()); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(icons.get(), i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* p = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    // Four bytes per pixel and no padding between rows: the 64-pixel icon has 64 * 64 * 4 = 16384
    // bytes.
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    sizes.insert(w);
    EXPECT_EQ(w, h);
    // Only this size has the source's own pixels; the others went through scaling, whose exact
    // result is not pinned here.
    if (w == 64) {
      // Unscaled: every pixel is the source's, moved from R, G, B, A to A, R, G, B.
      const guint8* src = gdk_pixbuf_read_pixels(source);
      // The source's rows may be padded, so they are stepped by stride, while the item's rows are
      // packed. Pixel x=1, y=2 lies at (2 * 64 + 1) * 4 = 516 in the item's data.
      int stride = gdk_pixbuf_get_rowstride(source);
      ASSERT_TRUE(gdk_pixbuf_get_has_alpha(source));
      // Counted and checked once, so a wrong channel order gives one failure with a number instead
      // of up to 4096.
      int differing = 0;
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
          const guint8* s = src + y * stride + x * 4;
          const guint8* d = p + (y * 64 + x) * 4;
          differing += d[0] != s[3] || d[1] != s[0] || d[2] != s[1] || d[3] != s[2];
        }
      }
      EXPECT_EQ(differing, 0);
    }
    g_variant_unref(bytes);
  }
  g_object_unref(loader);
  EXPECT_EQ(sizes, (std::set<int>{16, 22, 24, 32, 48, 64}));

  // Activate: success, and the primary click with its place; the others open the menu.
  auto a = watcher.Call("Activate", g_variant_new("(ii)", 1400, 1060));
  // The reply and the click take different ways and may come in either order, so both are waited
  // for.
  ASSERT_TRUE(Pump([&] { return a->done && clicks_.size() == 1; }, 5000));
  EXPECT_EQ(a->error, "");
  EXPECT_EQ(clicks_[0].button, TrayClick::Button::Primary);
  EXPECT_EQ(clicks_[0].at, (Point{1400, 1060}));
  // Hosts that do not know the pointer's place send 0, 0. The tray has to report that as no place,
  // not as the corner of the screen.
  auto m = watcher.Call("ContextMenu", g_variant_new("(ii)", 0, 0));
  auto s = watcher.Call("SecondaryActivate", g_variant_new("(ii)", 5, 6));
  ASSERT_TRUE(Pump([&] { return m->done && s->done && clicks_.size() == 3; }, 5000));
  EXPECT_EQ(m->error, "");
  EXPECT_EQ(clicks_[1].button, TrayClick::Button::Secondary);
  EXPECT_FALSE(clicks_[1].at.has_value()) << "a host that does not know the place";
  EXPECT_EQ(clicks_[2].button, TrayClick::Button::Secondary);
  // A double click where the host opens menus itself reaches Activate each time.
  auto d1 = watcher.Call("Activate", g_variant_new("(ii)", 0, 0));
  auto d2 = watcher.Call("Activate", g_variant_new("(ii)", 0, 0));
  // Two calls in a row have to give two clicks, from three to five: the tray does not merge them.
  ASSERT_TRUE(Pump([&] { return d1->done && d2->done && clicks_.size() == 5; }, 5000));
  EXPECT_EQ(d2->error, "");

  // The tooltip: announced once per change, never for the same text.
  ASSERT_TRUE(tray->SetTooltip("青柚盒 1.2.6").ok());
  // A signal that should not come cannot be waited for, so the loop runs a while to let a wrong
  // one arrive.
  PumpFor(200);
  EXPECT_EQ(watcher.new_tooltips, 0);
  ASSERT_TRUE(tray->SetTooltip("青柚盒 1.2.6\n今天待办 3 · 快到期 1").ok());
  ASSERT_TRUE(tray->SetTooltip("青柚盒 1.2.6\n今天待办 3 · 快到期 1").ok());
  ASSERT_TRUE(Pump([&] { return watcher.new_tooltips == 1; }, 5000));
  PumpFor(200);
  EXPECT_EQ(watcher.new_tooltips, 1);
  EXPECT_EQ(watcher.Tooltip(), "青柚盒 1.2.6|今天待办 3 · 快到期 1");
  // The refused second Show and the tooltip changes must not have reported the tray again.
  EXPECT_EQ(available_, (std::vector<bool>{true})) << "a tray once the item was taken";
  EXPECT_EQ(Logged("托盘图标已登记"), 1);
  tray->Stop();
}

TEST_F(TrayIconTest, AWatcherThatRestartsGetsTheItemAgainWithinTwoSeconds) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  Bus bus(BusKind::Session);
  auto tray = Make();
  // On the heap so that the test can end this watcher in the middle, as a panel that crashes or
  // restarts would.
  auto first = std::make_unique<FakeWatcher>(session_.address(), true);
  ASSERT_TRUE(first->owned());
  tray->Start(bus);
  ASSERT_TRUE(tray->Show(IconOptions()).ok());
  ASSERT_TRUE(Pump([&] { return first->registered.size() == 1; }, 10000));
  ASSERT_TRUE(Pump([&] { return tray->Available().ok(); }, 5000));
  first.reset();  // the panel ends
  // Waits until the tray has noticed the loss. Otherwise the check after the second watcher could
  // still see the first one's success.
  ASSERT_TRUE(Pump([&] { return !tray->Available().ok(); }, 5000));

  FakeWatcher second(session_.address(), true);
  ASSERT_TRUE(second.owned());
  const auto started = std::chrono::steady_clock::now();
  // The injected clock stands still in this test, so the item has to register on the return of the
  // name itself and not on a timed retry.
  ASSERT_TRUE(Pump([&] { return second.registered.size() == 1; }, 2000))
      << "registered again within 2 s";
  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(second.item, tray->BusName());
  ASSERT_TRUE(Pump([&] { return tray->Available().ok(); }, 5000));
  ASSERT_TRUE(Pump([&] { return available_.size() == 3; }, 5000));
  // Loss and return are each reported once, in order.
  EXPECT_EQ(available_, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Logged("桌面没有托盘"), 1) << "the first absence only";
  tray->Stop();
}

TEST_F(TrayIconTest, NoWatcherIsOneWarnAndAWatcherWithoutAHostIsNoTray) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  Bus bus(BusKind::Session);
  auto tray = Make();
  tray->Start(bus);
  ASSERT_TRUE(tray->Show(IconOptions()).ok());
  // The absence is found asynchronously. Waiting for the watcher's name in the text makes sure it
  // is this reason and not an earlier, provisional one.
  EXPECT_TRUE(Pump(
      [&] {
        Status a = tray->Available();
        return !a.ok() && a.error().text().find("StatusNotifierWatcher") != std::string::npos;
      },
      5000));
  // Without a tray this still succeeds and the text is kept. The watcher that comes below reads
  // it.
  ASSERT_TRUE(tray->SetTooltip("青柚盒 1.2.6\n今天待办 1 · 快到期 0").ok());
  PumpFor(300);
  EXPECT_EQ(Logged("level=WARN"), 1) << sink_->Lines().size();
  EXPECT_EQ(Logged("桌面没有托盘，托盘图标等托盘出现再显示"), 1);

  // A watcher comes, but nothing shows its items: still no tray.
  FakeWatcher watcher(session_.address(), false);
  ASSERT_TRUE(watcher.owned());
  // The item registers although no host is there; whether there is a tray is decided separately.
  ASSERT_TRUE(Pump([&] { return watcher.registered.size() == 1; }, 5000));
  PumpFor(200);
  ASSERT_FALSE(tray->Available().ok());
  EXPECT_NE(tray->Available().error().text().find("托盘宿主没有登记"), std::string::npos);
  EXPECT_EQ(watcher.Tooltip(), "青柚盒 1.2.6|今天待办 1 · 快到期 0") << "kept for a later tray";

  // A panel starts showing them, then stops again. The announced host gets the item
  // again, for a watcher that dropped it meanwhile.
  watcher.SetHost(true);
  // Availability and the second registration are separate results of the same signal, and their
  // order is not fixed.
  ASSERT_TRUE(Pump([&] { return tray->Available().ok(); }, 5000));
  ASSERT_TRUE(Pump([&] { return watcher.registered.size() == 2; }, 5000));
  watcher.SetHost(false);
  ASSERT_TRUE(Pump([&] { return !tray->Available().ok(); }, 5000));
  // Two entries, not three: the absence at the start was no change. The later loss of the host
  // adds a report but no second warning.
  ASSERT_TRUE(Pump([&] { return available_.size() == 2; }, 5000));
  EXPECT_EQ(available_, (std::vector<bool>{true, false}));
  EXPECT_EQ(Logged("level=WARN"), 1);
  tray->Stop();
}

// A restarted watcher may own its name before its object exists: the registration is
// tried again, first after 50 ms on the injected clock, and the tray counts as there
// only once the watcher took the item.
TEST_F(TrayIconTest, ARefusedRegistrationIsTriedAgainAndOnlyATakenItemIsATray) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeWatcher watcher(session_.address(), true);
  ASSERT_TRUE(watcher.owned());
  // Set before the tray starts, because the first registration may come as soon as the loop turns.
  watcher.Refuse(3);
  Bus bus(BusKind::Session);
  auto tray = Make();
  tray->Start(bus);
  ASSERT_TRUE(tray->Show(IconOptions()).ok());
  // The retry is timed once the refusal came back.
  auto retryPending = [&] { return Pump([&] { return clock_.PendingCount() == 1; }, 5000); };
  // The watcher counts a refusal before the tray has the reply. Advancing the clock at this point
  // could miss a timer that is not set yet, hence the second wait.
  ASSERT_TRUE(Pump([&] { return watcher.refused == 1; }, 10000));
  ASSERT_TRUE(retryPending());
  PumpFor(100);
  EXPECT_FALSE(tray->Available().ok()) << "a watcher with a host, but the item not taken";
  EXPECT_NE(tray->Available().error().text().find("托盘还没收下图标的登记"), std::string::npos);
  // 49 ms must do nothing, and the 1 ms further down completes the 50.
  clock_.Advance(std::chrono::milliseconds(49));
  PumpFor(100);
  EXPECT_EQ(watcher.refused, 1);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Pump([&] { return watcher.refused == 2; }, 5000)) << "the first retry at 50 ms";
  ASSERT_TRUE(retryPending());
  // The following steps cover waits that double: 50, 100, then 200 ms. The fourth try is the first
  // one taken, since three refusals were set.
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Pump([&] { return watcher.refused == 3; }, 5000));
  ASSERT_TRUE(retryPending());
  clock_.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(Pump([&] { return watcher.registered.size() == 1; }, 5000));
  ASSERT_TRUE(Pump([&] { return tray->Available().ok() && !available_.empty(); }, 5000));
  EXPECT_EQ(available_, (std::vector<bool>{true}));
  // A round that ends in success is not worth a warning, however many tries it took.
  EXPECT_EQ(Logged("托盘没收下图标的登记"), 0);

  // A watcher that never takes it: twelve tries at most 3 s apart, then one Warn.
  FakeWatcher* w = &watcher;
  // More refusals than one round has tries, so the round can end only by giving up.
  w->Refuse(1000);
  w->SetHost(true);  // an announced host: a new round
  ASSERT_TRUE(Pump([&] { return w->refused == 4; }, 5000));
  ASSERT_TRUE(Pump([&] { return !tray->Available().ok(); }, 5000));
  // `refused` already stands at 3 from the first part, so twelve more tries end at 15.
  const int last = 3 + StatusNotifierTray::kRegisterAttempts;
  // The count is tested first: after the last try no timer is set, and waiting for one would run
  // into its timeout.
  while (w->refused < last && retryPending()) {
    const int seen = w->refused;
    // No wait between tries is longer than this, so one step makes the next try due whatever its
    // delay is.
    clock_.Advance(StatusNotifierTray::kLongestRetry);
    ASSERT_TRUE(Pump([&] { return w->refused > seen; }, 5000));
  }
  ASSERT_TRUE(Pump([&] { return Logged("托盘没收下图标的登记") == 1; }, 5000));
  EXPECT_EQ(w->refused, 3 + StatusNotifierTray::kRegisterAttempts);
  tray->Stop();
}

// The menu at the item's Menu path, as trays that draw menus themselves read it: the
// entries with their kinds, one LayoutUpdated per new list, ids that stay with their
// labels, and the tray's events reported with the list they were made in.
TEST_F(TrayIconTest, TheMenuAtTheMenuPathMirrorsTheEntriesAndReportsChoices) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeWatcher watcher(session_.address(), true);
  ASSERT_TRUE(watcher.owned());
  Bus bus(BusKind::Session);
  auto tray = Make();
  tray->Start(bus);
  ASSERT_TRUE(tray->Show(IconOptions()).ok());
  auto entry = [](std::string label, bool toggle = false, bool checked = false,
                  bool disabled = false) {
    TrayMenuEntry e;
    e.label = std::move(label);
    e.is_toggle = toggle;
    e.is_checked = checked;
    e.is_disabled = disabled;
    return e;
  };
  TrayMenuEntry line;
  line.is_separator = true;
  // The menu may be set before the item has registered. The result is the revision, which
  // GetLayout and the choices refer to.
  auto first = tray->SetMenu({entry("打开青柚盒"), line, entry("显示悬浮球", true, true),
                              entry("正在下载新版_1.2.7（42%）", false, false, true), line,
                              entry("退出")});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Pump([&] { return !watcher.registered.empty(); }, 10000));
  Variant path = watcher.Property("Menu");
  ASSERT_TRUE(path);
  EXPECT_STREQ(g_variant_get_string(path.get(), nullptr), kMenuPath);

  // The whole layout, as "label|kind" per child, with each child's id.
  struct Child {
    std::int32_t id;
    std::string text;
  };
  auto layout = [&](std::uint32_t* revision) {
    // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
    // properties.
    auto a = watcher.CallMenu("GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                          g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(Pump([&] { return a->done; }, 5000));
    EXPECT_EQ(a->error, "");
    std::vector<Child> out;
    // An ASSERT cannot be used in a lambda that returns a value, so a failed call gives an empty
    // list and the comparison outside fails.
    if (!a->value) return out;
    GVariant* root = nullptr;
    // The @ keeps the root as one value, whose third member is the list of children.
    g_variant_get(a->value.get(), "(u@(ia{sv}av))", revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (size_t i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Children come boxed as variants, so each has to be unboxed before its id and properties
      // can be read.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
      std::string text;
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "type", "&s", &s)) text += std::string("type=") + s;
      if (g_variant_lookup(props, "label", "&s", &s)) text += s;
      // In this protocol a missing "enabled" means enabled, so only an explicit false adds " off".
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) text += " off";
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) {
        // -1 stays visible in the text if an entry has a toggle type but no state.
        gint32 state = -1;
        g_variant_lookup(props, "toggle-state", "i", &state);
        text += std::string(" ") + s + "=" + std::to_string(state);
      }
      out.push_back({id, text});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
  };
  auto texts = [](const std::vector<Child>& c) {
    std::vector<std::string> t;
    for (const auto& x : c) t.push_back(x.text);
    return t;
  };
  std::uint32_t revision = 0;
  auto before = layout(&revision);
  // An underscore in a label marks an access key in this protocol, so a literal one has to be
  // doubled: "新版_1.2.7" is sent as "新版__1.2.7".
  EXPECT_EQ(texts(before),
            (std::vector<std::string>{"打开青柚盒", "type=separator", "显示悬浮球 checkmark=1",
                                      "正在下载新版__1.2.7（42%） off", "type=separator", "退出"}));
  EXPECT_EQ(revision, *first);
  auto version = watcher.CallAt(kMenuPath, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kMenuInterface, "Version"));
  ASSERT_TRUE(Pump([&] { return version->done; }, 5000));
  EXPECT_EQ(version->error, "") << "trays refuse a menu without its version";

  // The same list is no change; a new one is one LayoutUpdated, and the entries that
  // kept their labels keep their ids.
  PumpFor(100);
  // Taken after a pause, so the signals of the first list are already counted and only later ones
  // show.
  const int updates = watcher.layout_updates;
  auto same = tray->SetMenu({entry("打开青柚盒"), line, entry("显示悬浮球", true, true),
                             entry("正在下载新版_1.2.7（42%）", false, false, true), line,
                             entry("退出")});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  auto second = tray->SetMenu({entry("打开青柚盒"), line, entry("显示悬浮球", true, false),
                               entry("重启并更新"), line, entry("退出")});
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);
  // Exactly one more than before both calls, so the unchanged list in between announced nothing.
  ASSERT_TRUE(Pump([&] { return watcher.layout_updates == updates + 1; }, 5000));
  PumpFor(100);
  EXPECT_EQ(watcher.layout_updates, updates + 1);
  auto after = layout(&revision);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[2].text, "显示悬浮球 checkmark=0");
  EXPECT_EQ(after[0].id, before[0].id);
  // The id stays although the check mark changed: it follows the label, not the entry's state.
  EXPECT_EQ(after[2].id, before[2].id);
  EXPECT_EQ(after[5].id, before[5].id);
  EXPECT_NE(after[3].id, before[3].id) << "another entry at the same place";

  // Opening and choosing: the choice names its place in the list of that revision; a
  // choice of an entry that is gone, or of a line, is no choice.
  auto show = watcher.CallMenu("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(Pump([&] { return show->done && openings_ == 1; }, 5000));
  EXPECT_EQ(show->error, "");
  auto click = watcher.CallMenu("Event", g_variant_new("(isvu)", after[3].id, "clicked",
                                                       g_variant_new_int32(0), 0u));
  ASSERT_TRUE(Pump([&] { return click->done && chosen_.size() == 1; }, 5000));
  // The place counts separators too: 0 open, 1 line, 2 the toggle, 3 the new entry.
  EXPECT_EQ(chosen_[0], (std::pair<std::uint64_t, std::size_t>{*second, 3}));
  // This id belonged to the download entry of the first list. The new entry at that place has
  // another id, so a late click cannot start the wrong action.
  auto stale = watcher.CallMenu("Event", g_variant_new("(isvu)", before[3].id, "clicked",
                                                       g_variant_new_int32(0), 0u));
  // Unlike a single Event, a group succeeds as a whole even though the line and the vanished entry
  // give no choice. Its opened event for the root still counts.
  auto group = watcher.CallMenu(
      "EventGroup",
      g_variant_new_parsed("([(%i, 'clicked', <0>, uint32 0), (%i, 'clicked', <0>, uint32 0), "
                           "(0, 'opened', <0>, uint32 0)],)",
                           after[1].id, before[3].id));
  // An unknown id next to the root does not fail the call or hide the root's opening.
  auto group_show = watcher.CallMenu("AboutToShowGroup", g_variant_new_parsed("([0, 9999],)"));
  ASSERT_TRUE(Pump([&] { return stale->done && group->done && group_show->done; }, 5000));
  EXPECT_NE(stale->error, "");
  EXPECT_EQ(group->error, "");
  EXPECT_EQ(group_show->error, "");
  PumpFor(100);
  EXPECT_EQ(chosen_.size(), 1u);
  EXPECT_EQ(openings_, 3) << "AboutToShow, the root's opened event and AboutToShowGroup";
  tray->Stop();
}

// The tray's menu over the item: the host's calls reach the main window and the
// shell's menu at the pointer of the display, guarded against a second call within
// 300 ms on the injected clock; the tooltip follows the ball page's counts.
TEST_F(TrayIconTest, TheTraysMenuOpensAtThePointerAndActivateShowsTheMainWindow) {
  ASSERT_FALSE(session_.address().empty()) << "no dbus-daemon";
  FakeWatcher watcher(session_.address(), true);
  ASSERT_TRUE(watcher.owned());
  MakeApp();
  auto made = app_->CreateWindow(Options("main", "about:blank", true));
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<Window> main = *made;
  Bus bus(BusKind::Session);
  auto icon = Make();
  icon->Start(bus);

  struct Opened {
    std::vector<windows::MenuItem> items;
    Point at;
  };
  std::vector<Opened> opened;
  auto ball = std::make_shared<tray::testing::TrayBall>();
  {
    // The report is shared with the menu made below, so it is written under the ball's lock, and
    // the block releases that lock before the menu exists.
    MutexLock l(ball->mu_);
    ball->report.mode = "ready";
    ball->report.due_tasks = 3;
    ball->report.due_soon = 1;
  }
  tray::TrayMenuDeps d;
  d.tray = icon.get();
  d.desktop = &app_->desktop();
  d.appName = "青柚盒";
  d.ball = ball;
  // Records the menu instead of opening it, so the test can check where it would appear.
  d.menu.Open = [&](const windows::MenuOwner&, std::vector<windows::MenuItem> items, std::string,
                    Point at) {
    opened.push_back({std::move(items), at});
  };
  d.actions.ShowMain = [&] { main->Show(); };
  d.clock = &clock_;
  d.tasks = &executor_;
  d.log = &logger_;
  bridge::Snapshot snapshot;
  snapshot.shell_version = "1.2.6";
  // Making the menu also shows the icon: the test only started the tray, and the registration
  // awaited next comes from here.
  auto menu = tray::NewTrayMenu(std::move(d), snapshot);
  ASSERT_TRUE(Pump([&] { return watcher.registered.size() == 1; }, 10000));
  EXPECT_EQ(watcher.Tooltip(), "青柚盒 1.2.6|今天待办 3 · 快到期 1");

  auto a = watcher.Call("Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(Pump([&] { return a->done && main->IsVisible(); }, 10000));
  EXPECT_EQ(a->error, "");

  // The pointer of the virtual display, where the menu opens.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), 700, 500);
  // The server must have moved the pointer before the host's call makes the menu ask for it.
  gdk_display_sync(display);
  // The call gives no place, so the 700, 500 checked below can only come from the pointer.
  auto c1 = watcher.Call("ContextMenu", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(Pump([&] { return c1->done && opened.size() == 1; }, 5000));
  EXPECT_EQ(opened[0].at, (Point{700, 500}));
  clock_.Advance(std::chrono::milliseconds(200));
  auto c2 = watcher.Call("ContextMenu", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(Pump([&] { return c2->done; }, 5000));
  PumpFor(200);
  EXPECT_EQ(opened.size(), 1u) << "200 ms after the first";
  // 200 + 100 = 300 ms since the menu opened. The ignored call at 200 ms must not have restarted
  // the guard, or only 100 ms would have passed now.
  clock_.Advance(std::chrono::milliseconds(100));
  auto c3 = watcher.Call("SecondaryActivate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(Pump([&] { return c3->done && opened.size() == 2; }, 5000));

  // The ball page's new counts come with the next publication: one NewToolTip.
  int before = watcher.new_tooltips;
  {
    MutexLock l(ball->mu_);
    ball->report.due_tasks = 5;
  }
  // The first call finds the count changed from 3 to 5 and sets a new tooltip; the second builds
  // the same text and must stay silent.
  menu->Refresh(snapshot);
  menu->Refresh(snapshot);
  ASSERT_TRUE(Pump([&] { return watcher.new_tooltips == before + 1; }, 5000));
  EXPECT_EQ(watcher.Tooltip(), "青柚盒 1.2.6|今天待办 5 · 快到期 1");
  PumpFor(200);
  EXPECT_EQ(watcher.new_tooltips, before + 1);
  // The menu holds a plain pointer to the icon, so it goes first.
  menu.reset();
  icon->Stop();
}

}  // namespace
}  // namespace cvl::host::gtk::testing
