/*
 * Limits how many refused messages are logged for each pair of window and kind. Admit says whether
 * to write one and counts the rest; a timer then has closeMinute log that count. The tallies are
 * shared between these calls and guarded by mu_.
 */
#include "bridge/refusals.h"

#include <vector>

#include "base/timer.h"

namespace cvl::bridge {

// `max` counts bytes before the ellipsis, so a shortened result can be longer than `max`.
std::string Shortened(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::shared_ptr<RefusalLog> RefusalLog::New(Logger* log, Clock* clock) {
  return std::shared_ptr<RefusalLog>(new RefusalLog(log, clock));
}

bool RefusalLog::Admit(const std::string& window, const std::string& kind) {
  // Without a clock there are no minutes to measure, so nothing is held back.
  if (clock_ == nullptr) return true;
  MonoTime now = clock_->Monotonic();
  Key key{window, kind};
  MutexLock l(mu_);
  Tally& t = tallies_[key];
  if (now >= t.minuteEnd) {
    t.minuteEnd = now + kRefusalMinute;
    t.written = 0;
    t.counted = 0;
    t.allowance = kRefusalBurst;
  }
  if (t.written < t.allowance) {
    ++t.written;
    return true;
  }
  ++t.counted;
  if (!t.closing) t.closing = std::make_unique<Timer>(*clock_);
  if (!t.closing->IsPending()) {
    // A weak pointer, so a waiting timer does not keep the log alive.
    std::weak_ptr<RefusalLog> weak = weak_from_this();
    t.closing->Start(t.minuteEnd - now, [weak, key] {
      if (auto self = weak.lock()) self->closeMinute(key);
    });
  }
  return false;
}

void RefusalLog::Forget(const std::string& window) {
  std::vector<std::unique_ptr<Timer>> gone;  // stopped after the lock is let go
  MutexLock l(mu_);
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    if (it->first.first != window) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second.closing));
    it = tallies_.erase(it);
  }
}

void RefusalLog::closeMinute(const Key& key) {
  std::int64_t count = 0;
  {
    MutexLock l(mu_);
    auto it = tallies_.find(key);
    if (it == tallies_.end()) return;
    Tally& t = it->second;
    count = t.counted;
    // Nothing was held back, so there is no line to write and the tally stays as it is.
    if (count == 0) return;
    // The flood goes on into the next minute, which writes only its count.
    t.counted = 0;
    t.written = 0;
    t.allowance = 0;
    t.minuteEnd += kRefusalMinute;
  }
  // Logged after the lock is released, so a slow logger does not block Admit.
  if (log_) {
    log_->Warn("桥接丢弃消息过多，只记条数",
               {{"reason", key.second}, {"window", key.first}, {"count", count}});
  }
}

}  // namespace cvl::bridge
