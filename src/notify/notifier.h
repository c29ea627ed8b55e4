#pragma once
// System notifications for pages: shown through the desktop's notification service,
// at most six within any 60 s, and a click on one opens the page it points to.
//
// The window is measured on the monotonic clock: a wall clock set back (by the user,
// by time synchronisation) must not make every notification of the next hour look
// too recent.
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "host/notifications.h"

namespace cvl::notify {

inline constexpr int kMaxShown = 6;
inline constexpr Duration kWindow = std::chrono::seconds(60);
inline constexpr std::string_view kMsgTooFrequent = "通知太频繁，稍后再弹";

class Notifier {
 public:
  // What a click does with the notification's path (already a site path) and key.
  using OnClick = std::function<void(std::string path, std::string key)>;

  Notifier(host::Notifications& service, Clock& clock, Logger* log, OnClick on_click);

  // Shows a notification whose arguments the bridge has checked. A seventh within 60 s
  // fails with code 70104 and shows nothing; a failing service is "弹系统通知：…".
  Status Show(std::string_view key, std::string_view title, std::string_view body,
              std::string_view path) EXCLUDES(mu_);

  // Whether one more notification may be shown now; an accepted one is counted.
  bool takeSlot() EXCLUDES(mu_);

  // The service's click callback.
  void handleClick(const host::NotificationClick& click);

 private:
  host::Notifications& service_;
  Clock& clock_;
  Logger* const log_;
  const OnClick onClick_;

  Mutex mu_;
  std::deque<MonoTime> shown_ GUARDED_BY(mu_);  // of the last 60 s, oldest first
};

}  // namespace cvl::notify
