/*
 * Shows notifications through the session bus's notification server and hands clicks back to the
 * application. A sending thread queues its message for the UI thread and blocks on a Pending;
 * there the message waits for the bus, then for the server's capabilities, then goes out as a
 * Notify call whose reply wakes the sender. The ids from those replies tie later click and close
 * signals to the caller's data. Start has to run before a Send can get through, and Stop fails
 * those still waiting. Bus state belongs to the UI thread, while `mu_` guards what other threads
 * touch too.
 */
#include "host/gtk/notifications.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace cvl::host::gtk {

namespace {

// Both the server's bus name and the interface of its methods and signals, so calls pass it twice.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Bounds one bus call. A first Send may make two in turn, GetCapabilities and Notify, so 2 x 5000
// ms already equals the 10 s of kSendBound.
constexpr int kCallTimeoutMs = 5000;

// Strings on the bus must be UTF-8; what a page sends is replaced where it is not.
std::string validUtf8(std::string_view s) {
  // The explicit length makes a NUL byte count as invalid too, so it is replaced and the copy
  // below is not cut short there. Example: the bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b'.
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

// The icon as the "image-data" hint (iiibiiay): width, height, row stride, alpha,
// bits per sample, channels, pixels.
Variant imageData(const std::string& png) {
  if (png.empty()) return {};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  // Borrowed from the loader, so it is valid only until the unref below.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Variant v;
  if (pb != nullptr) {
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    // Rows may be padded, so the stride can exceed width times channels. Example: 3 by 2 pixels of
    // 8-bit RGB with stride 12 take 12 + 9 = 21 bytes, not 24.
    int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    int bits = gdk_pixbuf_get_bits_per_sample(pb);
    // The last row has no padding after it: the pixbuf knows its exact length.
    GVariant* pixels = g_variant_new_fixed_array(
        G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pb), gdk_pixbuf_get_byte_length(pb), 1);
    v = Variant(g_variant_new("(iiibii@ay)", w, h, stride, gdk_pixbuf_get_has_alpha(pb), bits,
                              channels, pixels));
  } else {
    // A loader has to be closed before its last reference goes, and a failed write skipped the
    // close above. Closing one that is already closed does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  // The variant holds its own copy of the pixels, so the pixbuf may go with its loader.
  g_object_unref(loader);
  return v;
}

}  // namespace

// One Send's wait, shared by the sender, its timer and the callbacks on the UI thread. Shared
// ownership lets an answer arrive after the sender gave up. `result` counts only once `done` is
// set.
struct DesktopNotifications::Pending {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Status result GUARDED_BY(mu) = Ok();
};

DesktopNotifications::DesktopNotifications(Executor& tasks, Clock& clock, Logger* log,
                                           std::function<void(Task)> post_to_ui,
                                           NotificationsOptions options)
    : tasks_(tasks),
      clock_(clock),
      log_(log),
      postToUi_(std::move(post_to_ui)),
      options_(std::move(options)) {}

// Stop asserts the UI thread, so the object has to be destroyed there. After an earlier Stop this
// second one changes nothing.
DesktopNotifications::~DesktopNotifications() {
  Stop();
}

std::string DesktopNotifications::EscapeMarkup(std::string_view text) {
  std::string out;
  for (char c : validUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ok means that no absence is known: `missing_` is also empty before the bus has reported
// anything.
Status DesktopNotifications::Available() {
  MutexLock l(mu_);
  if (stopped_) return Error("通知服务已停");
  if (!missing_.empty()) return Error(missing_);
  return Ok();
}

void DesktopNotifications::OnClick(std::function<void(const NotificationClick&)> on_click) {
  MutexLock l(mu_);
  onClick_ = std::move(on_click);
}

// The first caller decides the result and later ones are ignored, so the time bound, Stop and the
// server's reply may come in any order.
void DesktopNotifications::finish(const std::shared_ptr<Pending>& p, Status s) {
  {
    MutexLock l(p->mu);
    if (p->done) return;
    p->done = true;
    p->result = std::move(s);
  }
  p->cv.NotifyAll();
}

Status DesktopNotifications::Send(const Notification& n) {
  if (n.id.empty() || n.title.empty()) return Error("通知缺标识或标题");
  auto p = std::make_shared<Pending>();
  {
    // The check and the registration share one lock: either Stop finds this Pending in the list,
    // or this call sees `stopped_`. Otherwise a Send could slip between them and wait for the full
    // bound.
    MutexLock l(mu_);
    if (stopped_) return Error("通知服务已停");
    pending_.push_back(p);
  }
  // The bus answers within its own call timeout; this bound also covers a UI thread
  // that never gets to the call (a stalled loop, a shutdown under way).
  TimerId bound = clock_.Schedule(kSendBound, [p] { finish(p, Error("通知服务没有回应")); });
  std::weak_ptr<bool> alive = Alive();
  // The task copies `n`, because a Send that ran into its bound returns while the task is still
  // queued. The `alive` test comes before any use of `this`; Stop runs on the same thread, so it
  // cannot fall between test and use.
  postToUi_([this, alive, n, p] {
    ui_thread.AssertHeld();
    if (alive.expired()) {
      finish(p, Error("通知服务已停"));
      return;
    }
    sendOnUi(n, p);
  });
  Status result = Ok();
  {
    MutexLock l(p->mu);
    p->cv.Wait(p->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return p->done; });
    result = p->result;
  }
  clock_.Cancel(bound);
  MutexLock l(mu_);
  pending_.erase(std::remove(pending_.begin(), pending_.end(), p), pending_.end());
  return result;
}

std::weak_ptr<bool> DesktopNotifications::Alive() {
  MutexLock l(mu_);
  return alive_;
}

void DesktopNotifications::Start(Bus& session) {
  ui_thread.AssertHeld();
  // Kept as a plain pointer and used by later sends, so the bus has to outlive them.
  session_ = &session;
  image_ = imageData(options_.icon_png);
  std::weak_ptr<bool> alive = Alive();
  session.WhenReady(
      [this, alive] {
        ui_thread.AssertHeld();
        if (alive.expired()) return;
        session_->Subscribe(kName, kName, "ActionInvoked", kPath, nullptr,
                            [this, alive](const Variant& params) {
                              ui_thread.AssertHeld();
                              if (!alive.expired()) onAction(params);
                            });
        session_->Subscribe(kName, kName, "NotificationClosed", kPath, nullptr,
                            [this, alive](const Variant& params) {
                              ui_thread.AssertHeld();
                              if (!alive.expired()) onClosed(params);
                            });
        session_->WatchName(kName, [this, alive](bool owned) {
          ui_thread.AssertHeld();
          if (!alive.expired()) serverChanged(owned);
        });
      },
      [this, alive](const Error& e) {
        if (alive.expired()) return;
        MutexLock l(mu_);
        missing_ = e.Wrap("连不上会话总线").text();
      });
}

void DesktopNotifications::Stop() {
  ui_thread.AssertHeld();
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    MutexLock l(mu_);
    stopped_ = true;
    waiting = pending_;
    // This is the one strong reference, so dropping it expires the weak copies held by queued
    // tasks and bus callbacks.
    alive_.reset();
  }
  // Done after `mu_` is released, since each woken Send takes it to remove its entry.
  for (auto& p : waiting) finish(p, Error("通知服务已停"));
  for (auto& f : std::exchange(capsWaiting_, {})) f(Error("通知服务已停"));
}

// Example: a first report of true clears nothing; false when that server quits clears the ids and
// sets `missing_`; true for its successor clears again and empties `missing_`.
void DesktopNotifications::serverChanged(bool owned) {
  // Another server (or none): what the old one could do and its ids mean nothing now.
  // The first report is no change: a notification may already have been shown by the
  // server it names.
  bool changed = serverOwned_.has_value();
  serverOwned_ = owned;
  if (changed) {
    // The two capability flags may stay stale: the next send asks again before notifyOnUi reads
    // them.
    capsKnown_ = false;
    idByKey_.clear();
    dataById_.clear();
  }
  MutexLock l(mu_);
  missing_ = owned ? "" : "会话总线上没有通知服务";
}

// Each wait on the way ends in a callback that tests `alive` again, and each failure ends in
// finish, so the sender is woken with the reason.
void DesktopNotifications::sendOnUi(const Notification& n, std::shared_ptr<Pending> p) {
  if (session_ == nullptr) {
    finish(p, Error("会话总线还没连上"));
    return;
  }
  std::weak_ptr<bool> alive = Alive();
  session_->WhenReady(
      [this, alive, n, p] {
        ui_thread.AssertHeld();
        if (alive.expired()) return finish(p, Error("通知服务已停"));
        withCapabilities([this, alive, n, p](Status s) {
          ui_thread.AssertHeld();
          if (!s.ok()) return finish(p, s);
          if (alive.expired()) return finish(p, Error("通知服务已停"));
          notifyOnUi(n, p);
        });
      },
      [p](const Error& e) { finish(p, e.Wrap("连不上会话总线")); });
}

// Runs `then` at once if the answer is known, otherwise queues it. Only the caller that finds the
// queue empty asks, so several sends share one call.
void DesktopNotifications::withCapabilities(std::function<void(Status)> then) {
  if (capsKnown_) return then(Ok());
  capsWaiting_.push_back(std::move(then));
  if (capsWaiting_.size() > 1) return;  // already asking
  std::weak_ptr<bool> alive = Alive();
  session_->Call(kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                 kCallTimeoutMs, [this, alive](Result<Variant> r) {
                   ui_thread.AssertHeld();
                   // Stop has already failed the waiting callbacks.
                   if (alive.expired()) return;
                   // Emptied on failure as well: an entry left behind would make the next caller
                   // believe a question is under way, and nobody would ask again.
                   auto waiting = std::exchange(capsWaiting_, {});
                   if (!r.ok()) {
                     Error e = r.error().Wrap("问通知服务");
                     for (auto& f : waiting) f(e);
                     return;
                   }
                   hasActions_ = bodyMarkup_ = false;
                   GVariantIter* it = nullptr;
                   const gchar* cap = nullptr;
                   g_variant_get(r->get(), "(as)", &it);
                   // "&s" borrows each string from the reply, so only the iterator needs freeing.
                   while (g_variant_iter_next(it, "&s", &cap)) {
                     std::string_view c = cap;
                     hasActions_ |= c == "actions";
                     bodyMarkup_ |= c == "body-markup";
                   }
                   g_variant_iter_free(it);
                   capsKnown_ = true;
                   if (!hasActions_ && !saidNoActions_) {
                     saidNoActions_ = true;
                     if (log_ != nullptr) log_->Warn("通知服务不支持点击，点通知不会打开页面", {});
                   }
                   for (auto& f : waiting) f(Ok());
                 });
}

void DesktopNotifications::notifyOnUi(const Notification& n, std::shared_ptr<Pending> p) {
  std::uint32_t replaces = 0;
  // The id last shown under this key; 0 asks the server for a new notification.
  if (auto it = idByKey_.find(n.id); it != idByKey_.end()) replaces = it->second;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go in pairs of key and label. onAction accepts just this key.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(options_.desktop_entry.c_str()));
  if (image_) g_variant_builder_add(&hints, "{sv}", "image-data", image_.get());
  std::string title = validUtf8(n.title);
  // Escaped only for a server that parses markup; another would show "a < b" as "a &lt; b".
  std::string body = bodyMarkup_ ? EscapeMarkup(n.body) : validUtf8(n.body);
  std::string key = n.id;
  auto data = n.data;
  std::weak_ptr<bool> alive = Alive();
  session_->Call(kName, kPath, kName, "Notify",
                 g_variant_new("(susssasa{sv}i)", options_.app_name.c_str(), replaces,
                               options_.desktop_entry.c_str(), title.c_str(), body.c_str(),
                               &actions, &hints, -1),
                 G_VARIANT_TYPE("(u)"), kCallTimeoutMs,
                 [this, alive, p, key, data, replaces](Result<Variant> r) {
                   ui_thread.AssertHeld();
                   if (!r.ok()) return finish(p, r.error());
                   if (alive.expired()) return finish(p, Ok());
                   guint32 id = 0;
                   g_variant_get(r->get(), "(u)", &id);
                   // Example: key "a" had id 7 and the server answers 9. The data under 7 goes,
                   // and "a" now leads to 9. If it answers 7 again, the data is simply
                   // overwritten.
                   if (replaces != 0 && replaces != id) dataById_.erase(replaces);
                   idByKey_[key] = id;
                   dataById_[id] = data;
                   finish(p, Ok());
                 });
}

void DesktopNotifications::onAction(const Variant& params) {
  // The layout is checked first, because g_variant_get requires the format to match the value.
  if (!g_variant_is_of_type(params.get(), G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params.get(), "(u&s)", &id, &action);
  if (std::string_view(action) != "default") return;
  auto it = dataById_.find(id);
  if (it == dataById_.end()) return;  // another program's, or already closed
  NotificationClick click;
  click.data = it->second;
  std::function<void(const NotificationClick&)> f;
  {
    MutexLock l(mu_);
    f = onClick_;
  }
  // The listener runs on the executor with a copy of the data, away from the UI thread and outside
  // `mu_`. The entry stays until the server reports the notification closed.
  if (f) tasks_.Post([f, click] { f(click); });
}

void DesktopNotifications::onClosed(const Variant& params) {
  if (!g_variant_is_of_type(params.get(), G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0, reason = 0;
  g_variant_get(params.get(), "(uu)", &id, &reason);
  dataById_.erase(id);
  // The map is ordered by key, so the id has to be searched for. If a key has moved from id 7 to
  // 9, a late close of 7 matches nothing and the new entry stays.
  for (auto it = idByKey_.begin(); it != idByKey_.end(); ++it) {
    if (it->second == id) {
      idByKey_.erase(it);
      break;
    }
  }
}

}  // namespace cvl::host::gtk
