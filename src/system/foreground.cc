/*
 * Wraps the host's window calls so that the null handle is filtered out.
 */
#include "system/foreground.h"

namespace cvl::system {

Status WatchForeground(host::Desktop& desktop, std::function<void(host::NativeHandle)> listener) {
  return desktop.WatchForeground([listener = std::move(listener)](host::NativeHandle w) {
    if (w != 0) listener(w);
  });
}

bool IsOwnWindow(host::Desktop& desktop, host::NativeHandle window) {
  if (window == 0) return false;
  std::int64_t pid = desktop.WindowProcessId(window);
  // Process id 0 means unknown here and must not match.
  return pid != 0 && pid == desktop.CurrentProcessId();
}

}  // namespace cvl::system
