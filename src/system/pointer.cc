#include "system/pointer.h"

#include <algorithm>
#include <vector>

namespace cvl::system {

std::optional<Point> ReadPointer(host::Desktop& desktop) {
  auto p = desktop.PointerPosition();
  if (!p.ok()) return std::nullopt;
  return *p;
}

PointerWatcher::PointerWatcher(host::Desktop& desktop, Clock& clock)
    : state_(std::make_shared<State>(desktop, clock)) {
  std::weak_ptr<State> weak = state_;
  state_->motionReported = desktop
                               .WatchPointerMotion([weak] {
                                 auto s = weak.lock();
                                 if (!s) return;
                                 s->moved.store(true, std::memory_order_relaxed);
                                 if (s->resting.load(std::memory_order_relaxed)) wake(s);
                               })
                               .ok();
}

PointerWatcher::~PointerWatcher() {
  std::unique_ptr<Ticker> poll;
  {
    MutexLock l(state_->mu);
    poll = std::move(state_->poll);
  }
}

std::function<void()> PointerWatcher::Watch(Duration interval, Listener listener) {
  std::uint64_t id;
  std::unique_ptr<Ticker> replaced;
  {
    MutexLock l(state_->mu);
    if (!state_->subscribers) state_->subscribers.emplace();
    id = state_->nextID++;
    state_->subscribers->emplace(id, Subscriber{interval, std::move(listener)});
    replaced = restartLocked(state_);
  }
  replaced.reset();
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_ptr<Ticker> replaced;
    {
      MutexLock l(s->mu);
      if (!s->subscribers || s->subscribers->erase(id) == 0) return;
      replaced = restartLocked(s);
    }
  };
}

void PointerWatcher::HoldPace(MonoTime until) {
  {
    MutexLock l(state_->mu);
    if (until <= state_->holdUntil) return;
    state_->holdUntil = until;
  }
  if (state_->resting.load()) wake(state_);
}

void PointerWatcher::wake(const std::shared_ptr<State>& s) {
  if (s->waking.exchange(true)) return;
  std::weak_ptr<State> weak = s;
  s->clock.Schedule(Duration::zero(), [weak] {
    auto st = weak.lock();
    if (!st) return;
    std::unique_ptr<Ticker> replaced;
    {
      MutexLock l(st->mu);
      st->waking = false;
      if (!st->resting.load()) return;
      replaced = restartLocked(st);
    }
  });
}

// Every restart begins at the full pace, as if the pointer had just moved: a new
// subscriber gets its samples at its own rate from the start.
std::unique_ptr<Ticker> PointerWatcher::restartLocked(const std::shared_ptr<State>& s) {
  return restartLocked(s, false);
}

std::unique_ptr<Ticker> PointerWatcher::restartLocked(const std::shared_ptr<State>& s, bool rest) {
  std::unique_ptr<Ticker> replaced = std::move(s->poll);
  s->resting = rest;
  if (!rest) s->lastChange = s->clock.Monotonic();
  if (!s->subscribers || s->subscribers->empty()) return replaced;
  Duration pace{};
  for (const auto& [id, sub] : *s->subscribers) {
    if (sub.interval <= Duration::zero()) continue;
    if (pace == Duration::zero() || sub.interval < pace) pace = sub.interval;
  }
  // Without a usable interval a ticker would spin; wait for a subscriber that has one.
  if (pace == Duration::zero()) return replaced;
  if (rest) pace = std::max(pace, kPointerRestPoll);
  std::weak_ptr<State> weak = s;
  s->poll = std::make_unique<Ticker>(s->clock, pace, [weak] {
    if (auto st = weak.lock()) poll(st);
  });
  s->poll->Start();
  return replaced;
}

void PointerWatcher::poll(const std::shared_ptr<State>& s) {
  std::optional<Point> at;
  // Taken before the read: a motion during it makes the next sample read again.
  if (s->motionReported && !s->moved.exchange(false)) {
    MutexLock l(s->mu);
    if (s->clock.Monotonic() - s->lastRead < kPointerRestPoll) at = s->last;
  }
  if (!at) {
    at = ReadPointer(s->desktop);
    if (!at) {
      s->moved = true;  // nothing to reuse: the next sample asks again
      return;
    }
    MutexLock l(s->mu);
    s->lastRead = s->clock.Monotonic();
  }
  std::vector<Listener> listeners;
  {
    MutexLock l(s->mu);
    if (!s->subscribers) return;
    if (s->last != at) {
      s->last = at;
      s->lastChange = s->clock.Monotonic();
    }
    listeners.reserve(s->subscribers->size());
    for (const auto& [id, sub] : *s->subscribers) listeners.push_back(sub.listener);
  }
  PointerSample sample{*at};
  for (auto& f : listeners) f(sample);
  if (!s->motionReported) return;
  std::unique_ptr<Ticker> replaced;
  {
    MutexLock l(s->mu);
    const MonoTime now = s->clock.Monotonic();
    const bool still = s->last == at && now - s->lastChange >= kPointerStillAfter;
    if (s->resting.load()) {
      // A move that the desktop did not report (a warp), or a listener that asked for
      // the full pace from inside this sample.
      if (!still || now < s->holdUntil) replaced = restartLocked(s, false);
    } else if (still && now >= s->holdUntil) {
      replaced = restartLocked(s, true);
    }
  }
  // This poll's own ticker: stopping it from here does not wait.
}

}  // namespace cvl::system
