#pragma once
// The application object: owns every component, builds them in a fixed order (each
// made by its factory in components.h), wires them to itself and reacts to the
// process-wide events (second instance, sleep and wake, display changes, idle, quit).
// Page commands land in the handlers here too; the other page messages go where
// routes.h sends them.
//
// Start-up has two halves: Run prepares logging, settings, the bridge and the window
// host on the main thread and then hands that thread to the host's event loop; start
// runs on a background task once the host reports it has started and creates the
// windows and services. The start gate separates the two.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/components.h"
#include "app/gate.h"
#include "app/routes.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "bridge/bridge.h"
#include "bridge/status.h"
#include "host/host.h"
#include "hotkey/manager.h"
#include "launch/launch.h"
#include "logfile/logfile.h"
#include "notify/notifier.h"
#include "profile/profile.h"
#include "settings/store.h"
#include "system/autostart.h"
#include "system/idle.h"
#include "system/pointer.h"
#include "tray/tray.h"
#include "updates/ports.h"
#include "windows/extra_windows.h"
#include "windows/focus.h"
#include "windows/main_window.h"
#include "windows/menu_window.h"
#include "windows/page_hold.h"
#include "windows/ports.h"
#include "windows/tip_window.h"

namespace cvl::app {

// Creates the window host's application from its options.
using HostFactory = std::function<Result<std::unique_ptr<host::Application>>(host::AppOptions)>;

struct Deps {
  HostFactory host;
  Ports ports;
  Clock* clock = nullptr;
  Executor* tasks = nullptr;  // background tasks: start, quit, gate continuations
  // The user's cache folder; the data folder is this joined with the application id.
  // Required, like the clock and the tasks.
  std::function<Result<std::string>()> cache_folder;
  std::vector<std::string> args;  // process arguments without the program path
  // The build profile; the one this program was built with when null.
  const profile::BuildProfile* profile = nullptr;
};

// Which page the main window opens and whether it is shown at start.
struct StartPlan {
  std::string main_path = "/";
  bool show_main = true;
  bool operator==(const StartPlan&) const = default;
};
StartPlan DecideStart(bool is_autostart, const std::optional<settings::Relaunch>& relaunch);

// What a ball status report changes elsewhere, given the report in force before it.
struct BallStatusPlan {
  bool theme_changed = false;
  bool preload_quick = false;
  bool reload_quick_signed_out = false;
  bool unregister_hotkey = false;
  bool register_hotkey = false;
};
BallStatusPlan PlanBallStatus(std::string_view previous_mode, std::string_view previous_theme,
                              std::string_view mode, std::string_view theme);

// How long the other windows' pages wait for the main page at most: a main page that
// never says hello must not keep the ball and the popups from the user.
inline constexpr Duration kPageHoldLimit = std::chrono::seconds(5);

// What the start of a component that could not be made logs, and the prefix of the
// answer its commands get (a plain error, so pages see code 70103).
inline constexpr std::string_view kMsgBallFailed = "球窗口没建起来";
inline constexpr std::string_view kMsgQuickFailed = "快捷框没建起来";
inline constexpr std::string_view kMsgDialogFailed = "更新弹窗没建起来";
inline constexpr std::string_view kMsgUpdatesFailed = "自动更新没建起来";
inline constexpr std::string_view kMsgTipFailed = "提示窗口没建起来";
inline constexpr std::string_view kMsgMenuFailed = "菜单窗口没建起来";
// The cause when a build leaves a component out.
inline constexpr std::string_view kMsgNotInBuild = "这一版没有带上它";
// A popup page's message for a popup that could not be made: logged once per window.
inline constexpr std::string_view kMsgPopupMissing = "弹窗没建起来，丢弃它的页面消息";

class DesktopApp {
 public:
  explicit DesktopApp(Deps deps);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Blocks until the window host's event loop ends. An error means start-up failed.
  Status Run();
  // Ends the event loop as a shutdown, not as a quit request: nothing is installed.
  // Safe from any thread and at any time, also before the loop runs.
  void EndLoop() EXCLUDES(mu_);

  void quit();
  bool isStarted() { return started_.IsOpen(); }

  // The process-wide logger once Run has set it up, else null.
  Logger* logger() { return log_.get(); }
  const std::string& dataFolder() const { return dataFolder_; }
  host::Application* application() { return app_.get(); }
  bridge::ShellStatus* status() { return status_.get(); }
  settings::SettingsStore* store() { return store_.get(); }
  const StartPlan& startPlan() const { return plan_; }
  // The main window once start has made it, else null.
  windows::MainWindow* mainWindow() { return main_.get(); }
  // The tip and menu windows once start has made them, else null.
  windows::TipWindow* tipWindow() { return tips_.get(); }
  windows::MenuWindow* menuWindow() { return menu_.get(); }
  // Whether the other windows' pages may load (the main page is up, or the wait ended).
  bool arePagesReleased() { return pageHold_.IsReleased(); }
  notify::Notifier* notifier() { return notifier_.get(); }
  system::AutostartSwitch* autostart() { return autostart_.get(); }
  windows::ExtraWindows* extraWindows() { return extras_.get(); }
  hotkey::HotkeyManager* hotkeys() { return hotkeys_.get(); }

  // --- page side ---
  bridge::protocol::Handlers handlers();
  Status changeSettings(const bridge::protocol::SettingsChangeArgs& args);
  Status applyBallStatus(const bridge::protocol::BallStatusArgs& args);
  // The global shortcut was pressed; `user_time` is the key press's desktop time stamp.
  void quickEntry(std::uint64_t user_time = 0);
  Status installUpdate(std::string_view intent);
  // What the tray offers: "检查更新" opens the update dialog, "重启并更新" installs a
  // ready update (or starts a check and installs when it is done).
  void CheckUpdate();
  void InstallUpdate() { (void)installUpdate("foreground"); }
  updates::UpdatesPort* updates() { return updates_.get(); }
  windows::UpdateDialogPort* updateDialog() { return dialog_.get(); }
  void openFromNotification(std::string path, std::string key);
  void onStatusPublished(const bridge::Snapshot& snapshot) EXCLUDES(mu_);
  // The tray once start has made it, else null.
  std::shared_ptr<tray::TrayMenu> trayMenu() EXCLUDES(mu_);

  // --- process-wide events ---
  void onSecondInstance(const std::vector<std::string>& args);
  void onAway();
  void onNativeEvent(const host::NativeEvent& e);
  void dispatchMoveLoop(host::NativeHandle handle, bool entering);
  void relocateBall() EXCLUDES(mu_);
  void refreshShellIcons();
  void showReleaseNotesOnce();

 private:
  Status prepare(bool* keep_going);
  void start(bool is_autostart, std::optional<settings::Relaunch> relaunch);
  void firstRun();
  void post(Task task) { tasks_.Post(std::move(task)); }
  PortContext portContext();
  // The ball's pet, or null without a ball.
  pet::PetPort* pet() { return ball_ ? &ball_->Pet() : nullptr; }
  bridge::protocol::Handler<bridge::protocol::NoArgs> windowButton(std::string button);
  // Makes the component behind a port. On failure logs the cause once, at start, and
  // keeps it, prefixed, in `failure` as the answer for whatever would have reached it.
  template <class T>
  std::shared_ptr<T> makePort(const PortFactory<T>& factory, const PortContext& c,
                              std::string_view prefix, std::optional<Error>& failure);
  // Why a component is absent; the answer for the commands that would reach it.
  static Error absent(const std::optional<Error>& failure);
  // The page messages of the popup window `name` go to `popup`; without it (`failure`
  // says why) they are dropped, and the first one is logged.
  template <class P>
  void routePopup(std::string name, const std::shared_ptr<P>& popup,
                  const std::optional<Error>& failure);

  Deps deps_;
  Clock& clock_;
  // Background tasks that hold this object: one queued after the object is gone does
  // nothing, and the destructor waits for the ones already running.
  GuardedExecutor tasks_;

  const profile::BuildProfile& profile_;
  std::string dataFolder_;
  std::shared_ptr<logfile::File> logFile_;
  std::unique_ptr<Logger> log_;
  std::unique_ptr<settings::SettingsStore> store_;
  launch::LaunchRequest launch_;
  std::unique_ptr<bridge::ShellStatus> status_;
  std::unique_ptr<bridge::Bridge> bridge_;
  // Made by Run before the loop turns; only read afterwards.
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<system::AutostartSwitch> autostart_;
  std::unique_ptr<system::PointerWatcher> pointer_;
  StartGate started_;
  StartPlan plan_;
  std::unique_ptr<system::IdleClock> idle_;
  std::unique_ptr<windows::FocusTracker> focus_;
  std::shared_ptr<windows::TipWindow> tips_;
  std::shared_ptr<windows::UpdateDialogPort> dialog_;
  std::shared_ptr<windows::MainWindow> main_;
  std::shared_ptr<windows::ExtraWindows> extras_;
  std::shared_ptr<windows::MenuWindow> menu_;
  // Written once by start before the gate opens; read after it.
  std::shared_ptr<windows::BallPort> ball_;
  std::shared_ptr<windows::QuickPort> quick_;
  std::shared_ptr<updates::UpdatesPort> updates_;
  std::unique_ptr<hotkey::HotkeyManager> hotkeys_;
  // Why a component is absent, prefixed; written once by start before the gate opens.
  std::optional<Error> ballFailure_;
  std::optional<Error> quickFailure_;
  std::optional<Error> dialogFailure_;
  std::optional<Error> updatesFailure_;
  std::optional<Error> tipFailure_;
  std::optional<Error> menuFailure_;
  // Where the pages' raw messages go; filled by start before the gate opens.
  Routes routes_;
  // A start with "--quick" opens the quick entry at the first "ready" of the ball page.
  std::atomic<bool> quickOnReady_{false};
  std::unique_ptr<host::Application> app_;
  Timer relocate_;
  // The one place that decides when the other windows load their pages: once the
  // main page has said hello or will not (failed, offline page), or at kPageHoldLimit.
  windows::PageHold pageHold_;
  Timer pageHoldLimit_;

  Mutex mu_;
  bool endRequested_ GUARDED_BY(mu_) = false;
  host::Application* live_ GUARDED_BY(mu_) = nullptr;  // the loop EndLoop ends
  // Why start could not make the windows; Run returns it once the loop has ended.
  std::optional<Error> startFailure_ GUARDED_BY(mu_);
  // Written once by start and read by onStatusPublished.
  std::shared_ptr<tray::TrayMenu> tray_ GUARDED_BY(mu_);
};

}  // namespace cvl::app
