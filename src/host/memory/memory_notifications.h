#pragma once
// Notifications in memory: tests read what was shown and click it.
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "host/notifications.h"

namespace cvl::host::memory {

class MemoryNotifications final : public Notifications {
 public:
  // Clicks run on tasks of `tasks`.
  explicit MemoryNotifications(Executor& tasks) : tasks_(tasks) {}

  Status Available() override;
  void OnClick(std::function<void(const NotificationClick&)> on_click) override;
  Status Send(const Notification& notification) override;

  // --- scripting ---
  void SetUnavailable(std::string reason);  // empty: available again
  void FailSend(std::string error);         // every Send fails while set; empty clears
  std::vector<Notification> Sent();         // every shown notification, in order
  // What is on screen: the latest notification of each id, in the order first shown.
  std::vector<Notification> Showing();
  // The user clicks the notification showing under `id`; false when there is none.
  bool Click(const std::string& id);
  // The service reports a click it could not read.
  void ClickFailed(std::string error);

 private:
  void Deliver(NotificationClick click);
  Executor& tasks_;
  Mutex mu_;
  std::string unavailable_ GUARDED_BY(mu_);
  std::string send_error_ GUARDED_BY(mu_);
  std::vector<Notification> sent_ GUARDED_BY(mu_);
  std::vector<Notification> showing_ GUARDED_BY(mu_);
  std::function<void(const NotificationClick&)> on_click_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::memory
