#pragma once
// Which window is in front, and whether a window is this process's own.
#include <functional>

#include "base/result.h"
#include "host/host.h"

namespace cvl::system {

// Reports every change of the foreground window to `listener`, never with the null
// handle. Must run on the window host's UI thread; the listener runs there too.
// Fails with the host's error when the platform cannot watch.
Status WatchForeground(host::Desktop& desktop, std::function<void(host::NativeHandle)> listener);

// The window belongs to this process. False for a window whose process is unknown.
bool IsOwnWindow(host::Desktop& desktop, host::NativeHandle window);

}  // namespace cvl::system
