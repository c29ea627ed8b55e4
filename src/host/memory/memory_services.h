/*
 * Builds the in-memory services as one unit and hands them out in the form the host interface
 * expects, while tests reach the concrete members directly.
 */
#pragma once
// Every desktop service in memory, owned together by the in-memory application.
#include "host/memory/memory_autostart.h"
#include "host/memory/memory_install_record.h"
#include "host/memory/memory_lock_state.h"
#include "host/memory/memory_notifications.h"
#include "host/memory/memory_process.h"
#include "host/memory/memory_shortcuts.h"
#include "host/memory/memory_tray.h"
#include "host/memory/memory_updater.h"
#include "host/services.h"

namespace cvl::host::memory {

struct MemoryServices {
  // The lock state and the notifications keep a reference to `tasks`, so the executor must outlive
  // this struct. Services not listed here take nothing from the application.
  MemoryServices(Executor& tasks, std::function<void(Task)> run_on_ui,
                 std::function<void()> end_application)
      : tray(tasks),
        notifications(tasks),
        shortcuts(tasks, std::move(run_on_ui)),
        updater(std::move(end_application)),
        lock_state(tasks) {}

  Services Record() {
    // Matched by position, so the order must follow that of Services.
    return {tray,    notifications, shortcuts,  autostart,
            updater, process,       lock_state, install_record};
  }

  MemoryTray tray;
  MemoryNotifications notifications;
  MemoryShortcuts shortcuts;
  MemoryAutostart autostart;
  MemoryUpdater updater;
  MemoryProcess process;
  MemoryLockState lock_state;
  MemoryInstallRecord install_record;
};

}  // namespace cvl::host::memory
