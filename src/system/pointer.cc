#include "system/pointer.h"

#include <vector>

namespace cvl::system {

std::optional<Point> ReadPointer(host::Desktop& desktop) {
  auto p = desktop.PointerPosition();
  if (!p.ok()) return std::nullopt;
  return *p;
}

PointerWatcher::PointerWatcher(host::Desktop& desktop, Clock& clock)
    : state_(std::make_shared<State>(desktop, clock)) {}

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

std::unique_ptr<Ticker> PointerWatcher::restartLocked(const std::shared_ptr<State>& s) {
  std::unique_ptr<Ticker> replaced = std::move(s->poll);
  if (!s->subscribers || s->subscribers->empty()) return replaced;
  Duration pace{};
  for (const auto& [id, sub] : *s->subscribers) {
    if (sub.interval <= Duration::zero()) continue;
    if (pace == Duration::zero() || sub.interval < pace) pace = sub.interval;
  }
  // Without a usable interval a ticker would spin; wait for a subscriber that has one.
  if (pace == Duration::zero()) return replaced;
  std::weak_ptr<State> weak = s;
  s->poll = std::make_unique<Ticker>(s->clock, pace, [weak] {
    if (auto st = weak.lock()) poll(*st);
  });
  s->poll->Start();
  return replaced;
}

void PointerWatcher::poll(State& s) {
  auto at = ReadPointer(s.desktop);
  if (!at) return;
  std::vector<Listener> listeners;
  {
    MutexLock l(s.mu);
    if (!s.subscribers) return;
    listeners.reserve(s.subscribers->size());
    for (const auto& [id, sub] : *s.subscribers) listeners.push_back(sub.listener);
  }
  PointerSample sample{*at};
  for (auto& f : listeners) f(sample);
}

}  // namespace cvl::system
