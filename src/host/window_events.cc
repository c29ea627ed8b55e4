/*
 * Keeps window event registrations in one list and dispatches events from it. On, Hook and
 * OnPageLoad append an entry and fill one of its three callback slots. Raise and RaisePageLoad
 * copy the matching callbacks under the lock and call them after releasing it, so a callback can
 * itself add or remove entries.
 */
#include "host/window_events.h"

#include <atomic>

namespace cvl::host {

namespace {
std::atomic<ListenerId> next_id{1};
}

ListenerId WindowEvents::On(WindowEvent e, std::function<void()> listener) {
  ListenerId id = next_id++;
  MutexLock l(mu_);
  entries_.push_back({id, e, std::move(listener), nullptr, nullptr});
  return id;
}

ListenerId WindowEvents::Hook(WindowEvent e, std::function<void(EventHookContext&)> hook) {
  ListenerId id = next_id++;
  MutexLock l(mu_);
  entries_.push_back({id, e, nullptr, std::move(hook), nullptr});
  return id;
}

ListenerId WindowEvents::OnPageLoad(PageLoadListener listener) {
  ListenerId id = next_id++;
  MutexLock l(mu_);
  // The event is only a filler: Raise skips entries whose page_load is set, so a close does not
  // reach this listener.
  entries_.push_back({id, WindowEvent::Closing, nullptr, nullptr, std::move(listener)});
  return id;
}

void WindowEvents::Remove(ListenerId id) {
  MutexLock l(mu_);
  std::erase_if(entries_, [id](const Entry& x) { return x.id == id; });
}

bool WindowEvents::Raise(WindowEvent e, bool forced) {
  std::vector<std::function<void(EventHookContext&)>> hooks;
  std::vector<std::function<void()>> listeners;
  {
    MutexLock l(mu_);
    for (const Entry& x : entries_) {
      if (x.event != e || x.page_load) continue;
      if (x.hook) hooks.push_back(x.hook);
      if (x.listener) listeners.push_back(x.listener);
    }
  }
  // The hooks share one context, and the later ones still run after an earlier one has cancelled.
  EventHookContext cx;
  for (auto& h : hooks) h(cx);
  if (cx.cancelled() && !forced) return true;
  for (auto& l : listeners) l();
  return false;
}

void WindowEvents::RaisePageLoad(const PageLoad& load) {
  std::vector<PageLoadListener> listeners;
  {
    MutexLock l(mu_);
    for (const Entry& x : entries_) {
      if (x.page_load) listeners.push_back(x.page_load);
    }
  }
  for (auto& l : listeners) l(load);
}

}  // namespace cvl::host
