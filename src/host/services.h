#pragma once
// The desktop services the host offers beside its windows, reached through one record.
// Each answers Available() with the reason it cannot work on this desktop, which the
// core logs; the others keep working.
#include "host/autostart.h"
#include "host/global_shortcuts.h"
#include "host/install_record.h"
#include "host/lock_state.h"
#include "host/notifications.h"
#include "host/process.h"
#include "host/tray_icon.h"
#include "host/updater.h"

namespace cvl::host {

struct Services {
  TrayIcon& tray;
  Notifications& notifications;
  GlobalShortcuts& shortcuts;
  Autostart& autostart;
  Updater& updater;
  Process& process;
  LockState& lock_state;
  InstallRecord& install_record;
};

}  // namespace cvl::host
