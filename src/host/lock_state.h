#pragma once
// Whether the user's session is locked (a lock screen covers the desktop).
#include <functional>

#include "base/result.h"

namespace cvl::host {

class LockState {
 public:
  virtual ~LockState() = default;
  // Ok when the desktop tells this program about locking; otherwise the reason (the
  // session then counts as never locked).
  virtual Status Available() = 0;
  // Whether the session is locked now, as last reported: cheap, from any thread.
  // False when nothing says so.
  virtual bool IsLocked() = 0;
  // `listener` runs after every change, on a task of its own (never the UI thread);
  // it reads IsLocked for the news, so late or merged runs still see the truth.
  virtual void OnChange(std::function<void()> listener) = 0;
};

}  // namespace cvl::host
