/*
 * Puts a tray icon on the session bus as a StatusNotifierItem and keeps it registered with the
 * desktop's watcher. Show, SetTooltip, SetMenu and Remove change state under `mu_`, then post the
 * bus work to the UI thread. Exporting needs both a shown icon and a ready bus, so whichever of
 * Show and Start gets there last does it; registering likewise needs both the bus name and a
 * watcher, in either order. Clicks and menu choices go the other way, from bus callbacks to tasks
 * on `tasks_`. Stop runs on the UI thread, and after it the icon cannot be shown again.
 */
#include "host/gtk/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstring>

namespace cvl::host::gtk {

namespace {

// GDBus checks incoming calls against this description, argument types included, before the
// handlers in exportOnUi see them. A new property needs an entry here and a branch in property().
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

constexpr int kCallTimeoutMs = 5000;

// Parsed on first use and kept for the life of the process.
GDBusInterfaceInfo* itemInterface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// Strings on the bus must be UTF-8.
std::string validUtf8(std::string_view s) {
  // Takes a length, so the view need not end in a NUL. Invalid bytes become U+FFFD: `a`, 0xFF, `b`
  // comes out as `a`, U+FFFD, `b`.
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(Executor& tasks, Clock& clock, Logger* log,
                                       std::function<void(Task)> post_to_ui,
                                       StatusNotifierOptions options)
    : tasks_(tasks),
      clock_(clock),
      log_(log),
      postToUi_(std::move(post_to_ui)),
      options_(std::move(options)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      menu_(DbusMenu::Callbacks{
          [this] {
            // The listener is copied under `mu_` and posted after the lock is released, so it can
            // call back into this class without meeting a held lock. Once the icon is removed or
            // stopped, `shown_` is false and nothing more is posted.
            std::function<void()> f;
            {
              MutexLock l(mu_);
              if (shown_) f = onMenuOpening_;
            }
            if (f) tasks_.Post(f);
          },
          [this](std::uint64_t revision, std::size_t index) {
            std::function<void(std::uint64_t, std::size_t)> f;
            {
              MutexLock l(mu_);
              if (shown_) f = onMenuChosen_;
            }
            if (f) tasks_.Post([f, revision, index] { f(revision, index); });
          }}) {}

StatusNotifierTray::~StatusNotifierTray() {
  Stop();
}

// Gives one (width, height, bytes) entry for each of `kIconSizes` that could be scaled. Empty or
// undecodable input yields an empty array of the right type, not an error.
Variant StatusNotifierTray::IconPixmaps(const std::string& png) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* source = nullptr;
  if (!png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr);
    // The close call stands first in the && so that it runs even after a failed write: a loader
    // must be closed before its last reference goes.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    if (ok && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
      // The loader owns its pixbuf; the extra reference keeps the image past the unref below.
      source = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    }
    g_object_unref(loader);
  }
  if (source != nullptr) {
    for (int size : kIconSizes) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
      if (scaled == nullptr) continue;
      // The copy loop reads four bytes per pixel, so an image without alpha gets an opaque channel
      // first.
      if (!gdk_pixbuf_get_has_alpha(scaled)) {
        GdkPixbuf* with = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
        g_object_unref(scaled);
        scaled = with;
      }
      const int w = gdk_pixbuf_get_width(scaled), h = gdk_pixbuf_get_height(scaled);
      // Source rows may be padded, so they are addressed by stride, while the output is packed.
      // With w = 2, the pixel at x = 1, y = 1 goes to output byte (1 * 2 + 1) * 4 = 12.
      const int stride = gdk_pixbuf_get_rowstride(scaled);
      const guint8* px = gdk_pixbuf_read_pixels(scaled);
      // The pixbuf holds R, G, B, A bytes; the item's format is A, R, G, B.
      std::string argb(static_cast<size_t>(w) * h * 4, '\0');
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const guint8* p = px + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
          char* o = argb.data() + (static_cast<size_t>(y) * w + x) * 4;
          // A pixel stored as 10, 20, 30, 255 is written as 255, 10, 20, 30.
          o[0] = static_cast<char>(p[3]);
          o[1] = static_cast<char>(p[0]);
          o[2] = static_cast<char>(p[1]);
          o[3] = static_cast<char>(p[2]);
        }
      }
      // The bytes are copied into the variant, so `argb` may go at the end of this pass. The
      // builder takes over the new variant's floating reference, which is why nothing is released
      // here.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
      g_object_unref(scaled);
    }
    g_object_unref(source);
  }
  return Variant(g_variant_builder_end(&list));
}

Status StatusNotifierTray::Available() {
  MutexLock l(mu_);
  if (stopped_) return Error("托盘图标已停");
  if (!available_) return Error(reason_);
  return Ok();
}

// Succeeds once per object: `everShown_` is not cleared by Remove, so a later call fails. Ok means
// only that the request was taken; whether a tray accepts the icon is told through `onAvailable_`.
// If the bus is not up yet, the posted export does nothing and Start's ready callback makes up for
// it.
Status StatusNotifierTray::Show(TrayIconOptions options) {
  {
    MutexLock l(mu_);
    if (stopped_) return Error("托盘图标已停");
    if (everShown_) return Error("托盘图标已经放过了");
    everShown_ = shown_ = true;
    tooltip_ = validUtf8(options.tooltip);
    onClick_ = std::move(options.on_click);
    onAvailable_ = std::move(options.on_available);
    onMenuOpening_ = std::move(options.on_menu_opening);
    onMenuChosen_ = std::move(options.on_menu_chosen);
  }
  std::weak_ptr<bool> alive = Alive();
  postToUi_([this, alive] {
    ui_thread.AssertHeld();
    if (!alive.expired()) exportOnUi();
  });
  return Ok();
}

Status StatusNotifierTray::SetTooltip(std::string_view text) {
  {
    MutexLock l(mu_);
    if (!shown_) return Error("托盘图标不在");
    std::string valid = validUtf8(text);
    // `tooltip_` holds repaired text, so the comparison comes after the repair. Equal text sends
    // no signal.
    if (valid == tooltip_) return Ok();
    tooltip_ = std::move(valid);
  }
  std::weak_ptr<bool> alive = Alive();
  postToUi_([this, alive] {
    ui_thread.AssertHeld();
    // The signal carries no text: hosts answer it by reading ToolTip again, and property() then
    // returns the current `tooltip_`.
    if (!alive.expired()) emitOnUi("NewToolTip");
  });
  return Ok();
}

// Each change of the entries gets a new revision, which menu choices carry back so the listener
// can tell which list an index belongs to. At revision 3, different entries return 4; passing the
// same ones again returns 4 and posts nothing.
Result<std::uint64_t> StatusNotifierTray::SetMenu(std::vector<TrayMenuEntry> entries) {
  std::uint64_t revision;
  {
    MutexLock l(mu_);
    if (!shown_) return Error("托盘图标不在");
    if (entries == menuEntries_) return menuRevision_;
    menuEntries_ = entries;
    revision = ++menuRevision_;
  }
  std::weak_ptr<bool> alive = Alive();
  postToUi_([this, alive, entries = std::move(entries), revision]() mutable {
    ui_thread.AssertHeld();
    if (!alive.expired()) menu_.Set(std::move(entries), revision);
  });
  return revision;
}

// Clicks and menu events stop counting as soon as `shown_` is false; the item itself leaves the
// bus later, in the posted task. A second call does nothing.
void StatusNotifierTray::Remove() {
  {
    MutexLock l(mu_);
    if (!shown_) return;
    shown_ = false;
  }
  std::weak_ptr<bool> alive = Alive();
  postToUi_([this, alive] {
    ui_thread.AssertHeld();
    if (!alive.expired()) unexportOnUi();
  });
}

// Locks because Stop resets `alive_` while other threads may be copying it, so callers must not
// hold `mu_`. After Stop the result is already expired.
std::weak_ptr<bool> StatusNotifierTray::Alive() {
  MutexLock l(mu_);
  return alive_;
}

// Keeps only a pointer to `session`, which must therefore stay valid until Stop has run. The
// pixmaps are built once here and reused for each property read.
void StatusNotifierTray::Start(Bus& session) {
  ui_thread.AssertHeld();
  session_ = &session;
  pixmaps_ = IconPixmaps(options_.icon_png);
  std::weak_ptr<bool> alive = Alive();
  session.WhenReady(
      [this, alive] {
        ui_thread.AssertHeld();
        if (alive.expired()) return;
        session_->Subscribe(nullptr, kWatcher, "StatusNotifierHostRegistered", kWatcherPath,
                            nullptr, [this, alive](const Variant&) {
                              ui_thread.AssertHeld();
                              if (alive.expired() || !watcherOwned_) return;
                              hostRegistered_ = true;
                              // A host that came late may have missed the item: a
                              // watcher that lost it, or one that was not ready for it.
                              if (nameOwned_) registerWithWatcher();
                              updateAvailable();
                            });
        session_->Subscribe(nullptr, kWatcher, "StatusNotifierHostUnregistered", kWatcherPath,
                            nullptr, [this, alive](const Variant&) {
                              ui_thread.AssertHeld();
                              // Another host may still be there: ask.
                              if (!alive.expired() && watcherOwned_) readHostRegistered();
                            });
        session_->WatchName(kWatcher, [this, alive](bool owned) {
          ui_thread.AssertHeld();
          if (!alive.expired()) watcherChanged(owned);
        });
        // Does not wait for a watcher. If Show has not run yet this returns early, and Show's own
        // task exports later.
        exportOnUi();
      },
      [this, alive](const Error& e) {
        ui_thread.AssertHeld();
        if (alive.expired()) return;
        std::string why = e.Wrap("连不上会话总线").text();
        setAvailable(false, why);
        // watcherChanged uses the same flag, so a missing tray is logged at most once per object.
        if (!saidNoWatcher_ && log_ != nullptr) {
          saidNoWatcher_ = true;
          log_->Warn("桌面没有托盘，托盘图标不显示", {{"reason", why}});
        }
      });
}

// The flags go first, so no listener is posted during the teardown. Then the item leaves the bus
// and the pending retry is cancelled. A repeated call, such as the destructor's after an explicit
// Stop, returns at once.
void StatusNotifierTray::Stop() {
  ui_thread.AssertHeld();
  {
    MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    shown_ = false;
  }
  unexportOnUi();
  clock_.Cancel(retry_);
  MutexLock l(mu_);
  // From here on, queued UI tasks and late bus replies find their weak pointer expired and return.
  alive_.reset();
}

// Can be called from both Show's task and Start, since a nonzero `objectId_` marks the item as
// already exported.
void StatusNotifierTray::exportOnUi() {
  if (session_ == nullptr || !session_->IsUp() || objectId_ != 0) return;
  {
    MutexLock l(mu_);
    if (!shown_) return;
  }
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        ui_thread.AssertHeld();
        auto* t = static_cast<StatusNotifierTray*>(self);
        std::string_view m = method;
        // Handled before the arguments are read: Scroll takes (is), and unpacking that as (ii)
        // would be a type error. The other three methods all take (ii).
        if (m == "Scroll") {
          g_dbus_method_invocation_return_value(inv, nullptr);
          return;
        }
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        // Answered at once and with success: a host that gets an error from Activate
        // takes the item for one that has only a menu.
        g_dbus_method_invocation_return_value(inv, nullptr);
        // ContextMenu and SecondaryActivate both become a secondary click.
        t->click(m == "Activate" ? TrayClick::Button::Primary : TrayClick::Button::Secondary, x, y);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer self) -> GVariant* {
        ui_thread.AssertHeld();
        Variant v = static_cast<StatusNotifierTray*>(self)->property(property);
        // GDBus takes over the returned reference, so one is added beyond the one `v` holds.
        return v ? g_variant_ref(v.get()) : nullptr;
      },
      nullptr,
      {}};
  // The menu first: a tray reads it as soon as the item appears.
  if (Status menu = menu_.Export(session_->connection()); !menu.ok() && log_ != nullptr) {
    log_->Warn("托盘菜单没能放到会话总线上，右键只能打开壳自己画的菜单", {{"error", menu.error()}});
  }
  GError* err = nullptr;
  objectId_ = g_dbus_connection_register_object(session_->connection(), kPath, itemInterface(),
                                                &vtable, this, nullptr, &err);
  if (objectId_ == 0) {
    if (log_ != nullptr) {
      log_->Warn("托盘图标没能放到会话总线上",
                 {{"error", err != nullptr ? err->message : "注册对象失败"}});
    }
    g_clear_error(&err);
    return;
  }
  // The name is requested after the object is registered, so a tray that sees the name can already
  // read the item. With DO_NOT_QUEUE a name that is taken leads to the second handler instead of a
  // wait in line.
  ownId_ = g_bus_own_name_on_connection(
      session_->connection(), busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        ui_thread.AssertHeld();
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->nameOwned_ = true;
        // Covers a watcher that was there before the name; watcherChanged covers the opposite
        // order.
        if (t->watcherOwned_) t->registerWithWatcher();
      },
      [](GDBusConnection*, const gchar* name, gpointer self) {
        ui_thread.AssertHeld();
        auto* t = static_cast<StatusNotifierTray*>(self);
        // A true `nameOwned_` means the name was held and then lost, which passes without a log
        // entry. Only a name that was never obtained is reported.
        if (t->nameOwned_ || t->log_ == nullptr) {
          t->nameOwned_ = false;
          return;
        }
        t->log_->Warn("托盘图标的总线名没拿到", {{"name", name}});
      },
      this, nullptr);
}

// Dropping the bus name is the only notice the tray gets; no call to the watcher is made. The ids
// are zeroed so that a later call does not release them twice.
void StatusNotifierTray::unexportOnUi() {
  if (ownId_ != 0) g_bus_unown_name(ownId_);
  ownId_ = 0;
  nameOwned_ = false;
  menu_.Unexport();
  if (objectId_ != 0 && session_ != nullptr && session_->connection() != nullptr) {
    g_dbus_connection_unregister_object(session_->connection(), objectId_);
  }
  objectId_ = 0;
}

void StatusNotifierTray::watcherChanged(bool owned) {
  watcherOwned_ = owned;
  // Makes answers to readHostRegistered that were asked of the previous watcher stale. What was
  // known about host and registration goes too, as it applied to that watcher only.
  ++owners_;
  registered_ = hostRegistered_ = false;
  if (!owned) {
    // Registration replies still on their way now belong to an old round and are ignored.
    ++rounds_;
    clock_.Cancel(retry_);
    updateAvailable();
    if (!saidNoWatcher_ && log_ != nullptr) {
      saidNoWatcher_ = true;
      log_->Warn("桌面没有托盘，托盘图标等托盘出现再显示",
                 {{"reason", "会话总线上没有 StatusNotifierWatcher"}});
    }
    return;
  }
  updateAvailable();
  // A new watcher (a panel that started or restarted) knows nothing of the item.
  if (nameOwned_) registerWithWatcher();
  readHostRegistered();
}

// Raising the round number retires the replies and retries of earlier rounds, so at most one chain
// of attempts is live even when several events ask for registration.
void StatusNotifierTray::registerWithWatcher() {
  clock_.Cancel(retry_);
  tryRegister(++rounds_, 1);
}

void StatusNotifierTray::tryRegister(std::uint64_t round, int attempt) {
  std::weak_ptr<bool> alive = Alive();
  session_->Call(
      kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", busName_.c_str()), nullptr, kCallTimeoutMs,
      [this, alive, round, attempt](Result<Variant> r) {
        ui_thread.AssertHeld();
        if (alive.expired() || round != rounds_) return;
        if (r.ok()) {
          registered_ = true;
          updateAvailable();
          if (log_ != nullptr) log_->Info("托盘图标已登记", {{"attempts", attempt}});
          return;
        }
        registered_ = false;
        updateAvailable();
        if (attempt >= kRegisterAttempts) {
          if (log_ != nullptr) {
            log_->Warn("托盘没收下图标的登记",
                       {{"error", r.error()}, {"attempts", attempt}});
          }
          return;
        }
        // 50 ms, then doubled each time, at most kLongestRetry apart.
        Duration wait = kFirstRetry;
        // After attempt 1 the loop does not run and the wait stays at 50 ms; after attempt 3 it
        // doubles twice, to 200 ms if the cap allows. Doubling can overshoot the cap, hence the
        // clip after the loop.
        for (int i = 1; i < attempt && wait < kLongestRetry; ++i) wait *= 2;
        if (wait > kLongestRetry) wait = kLongestRetry;
        // The timer uses its own copy of `postToUi_`, so it touches no member before the posted
        // task has checked `alive` on the UI thread. The round and the watcher are checked there
        // as well, since both may have changed during the wait.
        retry_ = clock_.Schedule(wait, [this, post = postToUi_, alive, round, attempt] {
          post([this, alive, round, attempt] {
            ui_thread.AssertHeld();
            if (!alive.expired() && round == rounds_ && watcherOwned_) {
              tryRegister(round, attempt + 1);
            }
          });
        });
      });
}

void StatusNotifierTray::readHostRegistered() {
  std::weak_ptr<bool> alive = Alive();
  const std::uint64_t owner = owners_;
  session_->GetProperty(kWatcher, kWatcherPath, kWatcher, "IsStatusNotifierHostRegistered",
                        [this, alive, owner](Result<Variant> r) {
                          ui_thread.AssertHeld();
                          // Compares owners rather than rounds: a new registration round does not
                          // make this answer stale, but a new watcher does.
                          if (alive.expired() || owner != owners_) return;
                          // A watcher that does not say is taken at its word that it is one.
                          bool registered = true;
                          if (r.ok() && g_variant_is_of_type(r->get(), G_VARIANT_TYPE_BOOLEAN)) {
                            registered = g_variant_get_boolean(r->get());
                          }
                          hostRegistered_ = registered;
                          updateAvailable();
                        });
}

// Available needs a watcher, a host and an accepted registration. The first one lacking gives the
// reason, so with neither host nor registration the host is named.
void StatusNotifierTray::updateAvailable() {
  if (!watcherOwned_) {
    setAvailable(false, "会话总线上没有托盘（没有 StatusNotifierWatcher）");
  } else if (!hostRegistered_) {
    setAvailable(false, "托盘宿主没有登记（没有面板显示托盘）");
  } else if (!registered_) {
    setAvailable(false, "托盘还没收下图标的登记");
  } else {
    setAvailable(true, "");
  }
}

void StatusNotifierTray::setAvailable(bool available, std::string reason) {
  std::function<void(bool)> f;
  {
    MutexLock l(mu_);
    // Stored before the early return, so Available() gives the latest cause even when only the
    // cause changed. Going from no watcher to no host updates the text without calling the
    // listener.
    reason_ = std::move(reason);
    if (available_ == available) return;
    available_ = available;
    if (shown_) f = onAvailable_;
  }
  if (f) tasks_.Post([f, available] { f(available); });
}

void StatusNotifierTray::emitOnUi(const char* signal) {
  // Nothing is lost by returning here: a host that finds the item later reads its current
  // properties.
  if (objectId_ == 0 || session_ == nullptr || session_->connection() == nullptr) return;
  g_dbus_connection_emit_signal(session_->connection(), nullptr, kPath, kInterface, signal, nullptr,
                                nullptr);
}

// The position is left unset only when both coordinates are zero: (0, 40) is passed on, (0, 0) is
// not.
void StatusNotifierTray::click(TrayClick::Button button, std::int32_t x, std::int32_t y) {
  std::function<void(const TrayClick&)> f;
  {
    MutexLock l(mu_);
    if (!shown_) return;
    f = onClick_;
  }
  if (!f) return;
  TrayClick c;
  c.button = button;
  // Hosts that do not know the place send zeros.
  if (x != 0 || y != 0) c.at = Point{x, y};
  tasks_.Post([f, c] { f(c); });
}

Variant StatusNotifierTray::property(const char* name) {
  std::string_view n = name;
  if (n == "Category") return Variant(g_variant_new_string("ApplicationStatus"));
  if (n == "Id") return Variant(g_variant_new_string(options_.id.c_str()));
  if (n == "Title") return Variant(g_variant_new_string(validUtf8(options_.title).c_str()));
  if (n == "Status") return Variant(g_variant_new_string("Active"));
  if (n == "IconName") return Variant(g_variant_new_string(""));
  // The fallback is an empty array of the declared type, so the reply is valid without an icon.
  if (n == "IconPixmap") return pixmaps_ ? pixmaps_ : IconPixmaps("");
  if (n == "ItemIsMenu") return Variant(g_variant_new_boolean(FALSE));
  if (n == "Menu") return Variant(g_variant_new_object_path(DbusMenu::kPath));
  if (n == "ToolTip") {
    std::string text;
    {
      MutexLock l(mu_);
      text = tooltip_;
    }
    // Plain text: the first line is the title, the others the description.
    size_t br = text.find('\n');
    // Without a line break `br` is npos, so the whole text becomes the title and the body stays
    // empty. "Mail\n3 new" gives the title "Mail" and the body "3 new".
    std::string title = text.substr(0, br);
    std::string body = br == std::string::npos ? "" : text.substr(br + 1);
    return Variant(g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 title.c_str(), body.c_str()));
  }
  // An unknown name gives an empty Variant, which the getter in exportOnUi turns into nullptr.
  return {};
}

}  // namespace cvl::host::gtk
