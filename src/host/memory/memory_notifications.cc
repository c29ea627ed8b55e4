/*
 * Records notifications instead of displaying them, in two lists: a full history and what is on
 * screen now. Send feeds both, a click takes its entry off the screen list only, and real and
 * failed clicks alike reach the one handler through Deliver, as a task.
 */
#include "host/memory/memory_notifications.h"

#include <algorithm>

namespace cvl::host::memory {

Status MemoryNotifications::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

void MemoryNotifications::OnClick(std::function<void(const NotificationClick&)> on_click) {
  MutexLock l(mu_);
  on_click_ = std::move(on_click);
}

Status MemoryNotifications::Send(const Notification& n) {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  if (!send_error_.empty()) return Error(send_error_);
  if (n.id.empty() || n.title.empty()) return Error("通知缺标识或标题");
  sent_.push_back(n);
  auto same = std::find_if(showing_.begin(), showing_.end(),
                           [&](const Notification& x) { return x.id == n.id; });
  // Replacing in place keeps the position: sending a, b, a leaves three entries in sent_ but a
  // (new), b in showing_. Once a is clicked away, sending it again puts it after b.
  if (same != showing_.end()) {
    *same = n;
  } else {
    showing_.push_back(n);
  }
  return Ok();
}

void MemoryNotifications::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}

void MemoryNotifications::FailSend(std::string error) {
  MutexLock l(mu_);
  send_error_ = std::move(error);
}

std::vector<Notification> MemoryNotifications::Sent() {
  MutexLock l(mu_);
  return sent_;
}

std::vector<Notification> MemoryNotifications::Showing() {
  MutexLock l(mu_);
  return showing_;
}

bool MemoryNotifications::Click(const std::string& id) {
  NotificationClick click;
  {
    MutexLock l(mu_);
    auto it = std::find_if(showing_.begin(), showing_.end(),
                           [&](const Notification& x) { return x.id == id; });
    if (it == showing_.end()) return false;
    click.data = it->data;
    showing_.erase(it);  // a clicked notification goes away
  }
  // Called with mu_ released, because Deliver takes it again.
  Deliver(std::move(click));
  return true;
}

void MemoryNotifications::ClickFailed(std::string error) {
  NotificationClick click;
  click.error = Error(std::move(error));
  Deliver(std::move(click));
}

void MemoryNotifications::Deliver(NotificationClick click) {
  std::function<void(const NotificationClick&)> f;
  {
    MutexLock l(mu_);
    f = on_click_;
  }
  // The handler is copied when the click happens, so a later OnClick doesn't redirect a task
  // already posted. With no handler the click is dropped, though Click has still removed the
  // notification and returns true.
  if (f) tasks_.Post([f, click = std::move(click)] { f(click); });
}

}  // namespace cvl::host::memory
