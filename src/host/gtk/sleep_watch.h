#pragma once
// Sleep and wake-up of the machine, as logind announces them on the system bus
// (PrepareForSleep: true before sleeping, false after waking).
#include <functional>

#include "base/log.h"
#include "host/gtk/bus.h"

namespace cvl::host::gtk {

class SleepWatch {
 public:
  // UI thread. `changed` runs there with true before the machine sleeps and false
  // after it woke up. Without a system bus nothing is reported, and that is logged.
  SleepWatch(Bus& system, Logger* log, std::function<void(bool sleeping)> changed);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

 private:
  Bus& bus_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  unsigned subscription_ = 0;
};

}  // namespace cvl::host::gtk
