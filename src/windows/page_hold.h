#pragma once
// The pages of the windows made at start besides the main window (tip, update dialog,
// menu, ball) wait until the main page is up: on a small machine their loads would
// otherwise compete with the one page the user is waiting for. The windows themselves
// are made in their place; only the loads wait.
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "host/host.h"

namespace cvl::windows {

class PageHold {
 public:
  // Runs `load` at once when the hold is released, else when it is, in the order the
  // loads came.
  void Load(std::function<void()> load) EXCLUDES(mu_);
  // Releases the hold and runs the waiting loads; only the first call does anything.
  void Release() EXCLUDES(mu_);
  bool IsReleased() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> waiting_ GUARDED_BY(mu_);
};

// Loads the page `window` held at creation (hold_page) once `hold` is released, then runs
// `then` (which may be null). Without a hold nothing was held: `then` runs at once.
void LoadWhenReleased(PageHold* hold, const std::shared_ptr<host::Window>& window,
                      std::function<void()> then = {});

}  // namespace cvl::windows
