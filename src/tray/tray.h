#pragma once
// The tray icon and its menu. A click on the icon shows the main window; the other
// click opens the tray's menu, drawn by the shell's own menu window at the pointer.
// The tooltip and the menu's items follow every state snapshot and the ball page's
// last report; an open tray menu follows them live.
//
// Locks. `mu_` guards the latest snapshot and when the menu was last opened. Building
// the items reads the ball under it, and opening the menu reads the autostart entry
// under it, so the order is tray before ball. The icon, the menu window and the
// actions are called outside it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "bridge/protocol/commands.h"
#include "bridge/status.h"
#include "host/host.h"
#include "host/tray_icon.h"
#include "system/autostart.h"
#include "windows/menu_items.h"
#include "windows/ports.h"

namespace cvl::tray {

// Two right clicks closer than this open the menu once.
inline constexpr Duration kReopenGuard = std::chrono::milliseconds(300);
inline constexpr std::string_view kOwner = "tray";

inline constexpr std::string_view kItemOpen = "打开青柚盒";
inline constexpr std::string_view kItemSignIn = "登录";
inline constexpr std::string_view kItemBall = "显示悬浮球";
inline constexpr std::string_view kItemAutostart = "开机自启";
inline constexpr std::string_view kItemSettings = "设置";
inline constexpr std::string_view kItemInstall = "重启并更新";
inline constexpr std::string_view kItemCheck = "检查更新";
// In place of 检查更新 where the system's package manager installed the program: a
// check could never lead to an install, so there is nothing to choose.
inline constexpr std::string_view kItemSystemManaged = "新版由系统的软件包管理送来";
inline constexpr std::string_view kItemQuit = "退出";
inline constexpr std::string_view kSettingsPath = "/life/settings#settings-desktop";

// What the application does for the menu's items and the icon's click.
struct Actions {
  std::function<void()> ShowMain;
  std::function<void(const std::string& path)> OpenMain;
  std::function<Status(const bridge::protocol::SettingsChangeArgs&)> ChangeSettings;
  std::function<void()> CheckUpdate;
  std::function<void()> InstallUpdate;
  std::function<void()> Quit;
  // The desktop's tray went away: a main window hidden into it must come back.
  std::function<void()> TrayLost;
};

// The menu window, as the tray uses it: open a menu at a point, and replace the items
// of the menu that is open if this owner opened it.
struct MenuSink {
  std::function<void(const windows::MenuOwner& owner, std::vector<windows::MenuItem> items,
                     std::string theme, Point at)>
      Open;
  std::function<void(const windows::MenuOwner& owner, std::vector<windows::MenuItem> items)> Update;
};

struct TrayMenuDeps {
  host::TrayIcon* tray = nullptr;
  host::Desktop* desktop = nullptr;  // where the pointer is
  std::string appName;
  system::AutostartSwitch* autostart = nullptr;  // null: autostart shows as off
  std::shared_ptr<windows::BallPort> ball;       // null: a shell without its ball
  MenuSink menu;
  Actions actions;
  Clock* clock = nullptr;
  // The icon's clicks start their work here, as tasks of their own.
  Executor* tasks = nullptr;
  Logger* log = nullptr;
};

class TrayMenu : public std::enable_shared_from_this<TrayMenu> {
 public:
  // Puts the icon in the tray with its click handlers and takes the first snapshot.
  // An icon the desktop cannot show is logged; the menu still follows the state.
  static std::shared_ptr<TrayMenu> New(TrayMenuDeps deps, const bridge::Snapshot& snapshot);

  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Takes a new snapshot: the tooltip follows, and so does the tray's menu if it is open.
  void Refresh(const bridge::Snapshot& snapshot) EXCLUDES(mu_);
  // "显示悬浮球": hides a showing ball by the setting; otherwise turns the setting on
  // and ends a temporary hiding.
  void ToggleBallVisible() EXCLUDES(mu_);

  // The icon's clicks, as the icon reports them.
  void onClick(const host::TrayClick& click) EXCLUDES(mu_);
  // Opens the menu at the pointer, unless it was opened less than kReopenGuard ago.
  void openMenu() EXCLUDES(mu_);
  // The items for the state held now; the ball is read under the tray's lock.
  std::vector<windows::MenuItem> itemsLocked() REQUIRES(mu_);
  void changeSettings(const bridge::protocol::SettingsChangeArgs& args);

  // The desktop draws the menu itself: it is about to (the entries are built afresh,
  // the autostart entry read as when the shell's menu opens), and an entry was chosen
  // in the list of `revision`.
  void onDesktopMenuOpening() EXCLUDES(mu_);
  void onDesktopMenuChosen(std::uint64_t revision, std::size_t index) EXCLUDES(mu_);

 private:
  explicit TrayMenu(TrayMenuDeps deps);
  bridge::protocol::BallStatusArgs ballReport();
  bool isBallTemporarilyHidden();
  void onAvailable(bool available);
  // Reads the autostart entry into the snapshot; false when it cannot be read.
  void readAutostartLocked() REQUIRES(mu_);
  // Hands the items to the desktop's own menu of the icon and keeps them for its
  // choices.
  void publishDesktopMenu(std::vector<windows::MenuItem> items) EXCLUDES(mu_);

  const TrayMenuDeps deps_;
  Logger& log_;

  Mutex mu_;
  bridge::Snapshot snapshot_ GUARDED_BY(mu_);
  // Absent until the menu was first opened.
  std::optional<MonoTime> openedAt_ GUARDED_BY(mu_);
  // The items of the desktop-drawn menu and the icon's revision of them.
  std::vector<windows::MenuItem> desktopItems_ GUARDED_BY(mu_);
  std::uint64_t desktopRevision_ GUARDED_BY(mu_) = 0;
};

// The desktop-drawn form of the menu's items; a submenu's children are not offered.
std::vector<host::TrayMenuEntry> desktopMenuEntries(const std::vector<windows::MenuItem>& items);

inline std::shared_ptr<TrayMenu> NewTrayMenu(TrayMenuDeps deps, const bridge::Snapshot& snapshot) {
  return TrayMenu::New(std::move(deps), snapshot);
}

}  // namespace cvl::tray
