#pragma once
// What the application asks of the update manager, and what the manager asks of the
// windows before it swaps versions.
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/status.h"

namespace cvl::updates {

class UpdatesPort {
 public:
  virtual ~UpdatesPort() = default;
  // Once at start-up; an error means no automatic update this run.
  virtual Status Start() = 0;
  // Starts a check unless one runs, and answers the state right after that decision.
  virtual Result<bridge::UpdateState> CheckNow() = 0;
  // "foreground", "background" or "quit".
  virtual Status InstallNow(std::string_view intent) = 0;
  // The user has gone away: a ready update may be installed now.
  virtual void ApplyWhenIdle() = 0;
  // The main page said hello: this version runs (the swap that started it may keep it).
  virtual void MainPageSaidHello() {}
};

// The windows as the manager sees them when it is about to swap versions.
class InstallWindows {
 public:
  virtual ~InstallWindows() = default;
  // Asks the main page and every extra page to report unsaved input ("page.probe").
  virtual void Probe() = 0;
  // Every page probed has answered (or can answer no more); until then the manager
  // waits, at most kProbeWait.
  virtual bool AreProbesAnswered() { return false; }
  // The main window is hidden or minimised.
  virtual bool IsMainTucked() = 0;
  virtual bool IsMainUnsaved() = 0;
  virtual bool IsExtraUnsaved() = 0;
  // The quick-entry window holds input.
  virtual bool IsQuickHeld() = 0;
  // The path of the page the main window shows.
  virtual std::string MainPath() = 0;
  virtual void ShowMain() = 0;
  // Shows and focuses the first extra window with unsaved input.
  virtual void ShowExtraUnsaved() = 0;
  // Brings the quick-entry window back where it was, for the update's sake.
  virtual void SummonQuick() = 0;
};

}  // namespace cvl::updates
