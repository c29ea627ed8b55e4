/*
 * Polls the host's idle time and calls onAway when a sample finds the user newly away.
 */
#include "system/idle.h"

namespace cvl::system {

IdleClock::IdleClock(host::Desktop& desktop, Clock& clock, Logger& log,
                     std::function<void()> onAway)
    : state_(std::make_shared<State>(desktop, log, std::move(onAway))),
      ticker_(clock, kIdlePoll, [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) sample(*s);
      }) {}

IdleClock::~IdleClock() {
  ticker_.Stop();
}

void IdleClock::Start() {
  ticker_.Start();
}

Result<Duration> IdleClock::IdleFor() {
  return state_->desktop.IdleTime();
}

bool IdleClock::isAway() {
  MutexLock l(state_->mu);
  return state_->isAway;
}

void IdleClock::sample(State& s) {
  auto idle = s.desktop.IdleTime();
  if (!idle.ok()) {
    bool repeated;
    {
      MutexLock l(s.mu);
      repeated = s.lastError == idle.error().text();
      s.lastError = idle.error().text();
    }
    if (!repeated) s.log.Warn("读最后输入时间失败", {{"error", idle.error()}});
    // isAway keeps its value after a failed read, so an error during an absence does not lead to a
    // second onAway call.
    return;
  }
  bool away = *idle >= kAwayAfter;
  bool became;
  {
    MutexLock l(s.mu);
    s.lastError.clear();
    // With samples of 590 s, 620 s and 650 s only the second sets this: the first is below 600 s,
    // the third finds isAway already true.
    became = away && !s.isAway;
    s.isAway = away;
  }
  // Set before the call, so that whoever onAway wakes already sees the user away.
  if (became && s.onAway) s.onAway();
}

}  // namespace cvl::system
