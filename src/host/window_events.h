#pragma once
// The listeners and cancelling hooks of one window's events, as every host keeps them:
// hooks run before listeners, and a hook may cancel the event unless it is forced
// (at shutdown every close goes through).
#include <functional>
#include <vector>

#include "base/mutex.h"
#include "host/host.h"

namespace cvl::host {

class WindowEvents {
 public:
  ListenerId On(WindowEvent e, std::function<void()> listener) EXCLUDES(mu_);
  ListenerId Hook(WindowEvent e, std::function<void(EventHookContext&)> hook) EXCLUDES(mu_);
  ListenerId OnPageLoad(PageLoadListener listener) EXCLUDES(mu_);
  void Remove(ListenerId id) EXCLUDES(mu_);
  // Runs the hooks, then, unless one cancelled (and the event is not forced), the
  // listeners, all without the lock. Returns whether the event was cancelled.
  bool Raise(WindowEvent e, bool forced = false) EXCLUDES(mu_);
  // Tells every page-load listener, without the lock.
  void RaisePageLoad(const PageLoad& load) EXCLUDES(mu_);

 private:
  struct Entry {
    ListenerId id;
    WindowEvent event;
    std::function<void()> listener;
    std::function<void(EventHookContext&)> hook;
    PageLoadListener page_load;
  };
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace cvl::host
