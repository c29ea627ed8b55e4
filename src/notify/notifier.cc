#include "notify/notifier.h"

#include "bridge/protocol/message.h"
#include "bridge/protocol/rules.h"

namespace cvl::notify {

Notifier::Notifier(host::Notifications& service, Clock& clock, Logger* log, OnClick on_click)
    : service_(service), clock_(clock), log_(log), onClick_(std::move(on_click)) {}

Status Notifier::Show(std::string_view key, std::string_view title, std::string_view body,
                      std::string_view path) {
  if (!takeSlot()) {
    return bridge::protocol::MakeFailure(bridge::protocol::kCodeTooManyNotifications,
                                         kMsgTooFrequent);
  }
  host::Notification n;
  n.id = std::string(key);
  n.title = std::string(title);
  n.body = std::string(body);
  n.data = {{"key", std::string(key)}, {"path", std::string(path)}};
  // The slot stays used when the service fails: a service that fails slowly must not
  // be asked more often than one that works.
  Status sent = service_.Send(n);
  if (!sent.ok()) return sent.error().Wrap("弹系统通知");
  return Ok();
}

bool Notifier::takeSlot() {
  MutexLock l(mu_);
  // Read under the lock, so that the times stay in order however calls interleave.
  MonoTime now = clock_.Monotonic();
  while (!shown_.empty() && now - shown_.front() >= kWindow) shown_.pop_front();
  if (static_cast<int>(shown_.size()) >= kMaxShown) return false;
  shown_.push_back(now);
  return true;
}

void Notifier::handleClick(const host::NotificationClick& click) {
  if (!click.error.ok()) {
    if (log_ != nullptr) log_->Warn("通知点击回调出错", {{"error", click.error.error()}});
    return;
  }
  auto member = [&](const char* name) {
    auto it = click.data.find(name);
    return it != click.data.end() ? it->second : std::string();
  };
  std::string path = member("path");
  if (!bridge::protocol::IsSitePath(path)) return;
  if (onClick_) onClick_(std::move(path), member("key"));
}

}  // namespace cvl::notify
