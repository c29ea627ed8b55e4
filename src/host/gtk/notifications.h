#pragma once
// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). Each carries the "default"
// action, so that clicking it comes back as ActionInvoked; the same key replaces the
// notification shown under it; NotificationClosed forgets it. What the server can do
// is asked once per server: without "actions" clicks never come (said once in the
// log), and with "body-markup" the body is escaped, so a page's text never becomes
// markup. Servers limit nothing; the rate limit is the caller's.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/gtk/bus.h"
#include "host/gtk/ui_thread.h"
#include "host/notifications.h"

namespace cvl::host::gtk {

struct NotificationsOptions {
  std::string app_name;       // what the server shows as the sender
  std::string desktop_entry;  // the application's desktop entry, without ".desktop"
  std::string icon_png;       // the application icon, sent as the image; may be empty
};

class DesktopNotifications final : public Notifications {
 public:
  // How long Send waits for the server at most, whatever happens to the UI thread.
  static constexpr Duration kSendBound = std::chrono::seconds(10);

  // `post_to_ui` queues a task on the UI thread, which owns the bus. Clicks run on
  // tasks of `tasks`; Send's bound is timed on `clock`.
  DesktopNotifications(Executor& tasks, Clock& clock, Logger* log,
                       std::function<void(Task)> post_to_ui, NotificationsOptions options);
  ~DesktopNotifications() override;

  Status Available() override;
  void OnClick(std::function<void(const NotificationClick&)> on_click) override;
  // Not for the UI thread: it waits for the server's answer there.
  Status Send(const Notification& notification) override;

  // UI thread: listens on the session bus from now on.
  void Start(Bus& session);
  // UI thread: stops listening; Sends still waiting fail at once.
  void Stop();

  // UI thread: how many of its notifications the server still shows, as far as its
  // signals told.
  size_t Showing() const {
    ui_thread.AssertHeld();
    return dataById_.size();
  }

  // The "body-markup" escaping: &, < and > as entities. Invalid UTF-8 is replaced first.
  static std::string EscapeMarkup(std::string_view text);

 private:
  struct Pending;
  void sendOnUi(const Notification& n, std::shared_ptr<Pending> p) REQUIRES(ui_thread);
  void withCapabilities(std::function<void(Status)> then) REQUIRES(ui_thread);
  void notifyOnUi(const Notification& n, std::shared_ptr<Pending> p) REQUIRES(ui_thread);
  void onAction(const Variant& params) REQUIRES(ui_thread);
  void onClosed(const Variant& params) REQUIRES(ui_thread);
  void serverChanged(bool owned) REQUIRES(ui_thread);
  // What the tasks queued for the UI thread hold, to do nothing once the service stopped.
  std::weak_ptr<bool> Alive();
  static void finish(const std::shared_ptr<Pending>& p, Status s);

  Executor& tasks_;
  Clock& clock_;
  Logger* const log_;
  const std::function<void(Task)> postToUi_;
  const NotificationsOptions options_;

  Bus* session_ GUARDED_BY(ui_thread) = nullptr;
  std::optional<bool> serverOwned_ GUARDED_BY(ui_thread);  // unknown until the bus first says
  bool capsKnown_ GUARDED_BY(ui_thread) = false;
  bool hasActions_ GUARDED_BY(ui_thread) = false;
  bool bodyMarkup_ GUARDED_BY(ui_thread) = false;
  bool saidNoActions_ GUARDED_BY(ui_thread) = false;
  std::vector<std::function<void(Status)>> capsWaiting_ GUARDED_BY(ui_thread);
  std::map<std::string, std::uint32_t> idByKey_ GUARDED_BY(ui_thread);
  std::map<std::uint32_t, std::map<std::string, std::string>> dataById_ GUARDED_BY(ui_thread);
  Variant image_ GUARDED_BY(ui_thread);

  Mutex mu_;
  // Reset when the service stops; any thread copies it.
  std::shared_ptr<bool> alive_ GUARDED_BY(mu_) = std::make_shared<bool>(true);
  std::function<void(const NotificationClick&)> onClick_ GUARDED_BY(mu_);
  std::string missing_ GUARDED_BY(mu_);  // why there is no server, once known
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
