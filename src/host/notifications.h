#pragma once
// The desktop's own notifications (toasts, notification bubbles), with the click on
// one coming back to the program.
#include <functional>
#include <map>
#include <string>

#include "base/result.h"

namespace cvl::host {

struct Notification {
  std::string id;  // a notification sent again with the same id replaces the first
  std::string title;
  std::string body;  // plain text: never read as markup; may be empty
  // Handed back unchanged when the user clicks the notification.
  std::map<std::string, std::string> data;
};

struct NotificationClick {
  std::map<std::string, std::string> data;  // the clicked notification's
  Status error = Ok();                      // the service could not tell what was clicked
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Ok when this desktop shows notifications; otherwise the reason.
  virtual Status Available() = 0;
  // Where clicks go: each on a task of its own (never the UI thread). Set once, before
  // the first Send; clicks before it are dropped.
  virtual void OnClick(std::function<void(const NotificationClick&)> on_click) = 0;
  // Shows the notification; an error when it could not be shown. May wait on the
  // desktop's notification service: not for the UI thread.
  virtual Status Send(const Notification& notification) = 0;
};

}  // namespace cvl::host
