#pragma once
// The tray icon as a StatusNotifierItem on the session bus, written over GDBus: the
// object /StatusNotifierItem under the name org.kde.StatusNotifierItem-<pid>-1,
// registered with org.kde.StatusNotifierWatcher, and again whenever the watcher's
// owner changes (a panel that restarts) or it announces a host. A registration that
// fails is tried again after 50 ms, then at growing intervals up to 3 s, twelve times
// in all: a restarted watcher may own its name a little before its object exists.
// Activate shows as the primary click; ContextMenu and SecondaryActivate as the other
// one, for which the shell draws its own menu. The Menu property names the menu at
// DbusMenu::kPath, which trays that draw menus themselves read.
//
// Whether a tray shows the icon: a watcher owns its name, took the item's
// registration, and says a host is registered (IsStatusNotifierHostRegistered and
// its two signals). Without a watcher the icon waits for one; that is said once at
// Warn.
//
// At rest nothing goes over the bus: the tooltip is announced only when its text
// changed, and everything else follows the bus's own signals.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "host/gtk/bus.h"
#include "host/gtk/tray_menu.h"
#include "host/gtk/ui_thread.h"
#include "host/tray_icon.h"

namespace cvl::host::gtk {

struct StatusNotifierOptions {
  std::string id;        // the application identifier
  std::string title;     // the name users see
  std::string icon_png;  // the application icon; may be empty
};

class StatusNotifierTray final : public TrayIcon {
 public:
  static constexpr const char* kPath = "/StatusNotifierItem";
  static constexpr const char* kInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
  // The sizes of the icon offered to hosts, which pick the one they draw.
  static constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};
  static constexpr Duration kFirstRetry = std::chrono::milliseconds(50);
  static constexpr Duration kLongestRetry = std::chrono::seconds(3);
  static constexpr int kRegisterAttempts = 12;

  // `post_to_ui` queues a task on the UI thread, which owns the bus. Clicks, menu
  // events and changes of availability are told on tasks of `tasks`; `clock` times
  // the registration's retries.
  StatusNotifierTray(Executor& tasks, Clock& clock, Logger* log,
                     std::function<void(Task)> post_to_ui, StatusNotifierOptions options);
  ~StatusNotifierTray() override;

  Status Available() override;
  Status Show(TrayIconOptions options) override;
  Status SetTooltip(std::string_view text) override;
  Result<std::uint64_t> SetMenu(std::vector<TrayMenuEntry> entries) override;
  void Remove() override;

  // UI thread: follows the watcher on the session bus from now on.
  void Start(Bus& session);
  // UI thread: takes the item off the bus and stops listening.
  void Stop();

  // The bus name the item is known by.
  const std::string& BusName() const { return busName_; }
  // The icon as IconPixmap carries it: (width, height, ARGB32 in network byte order).
  static Variant IconPixmaps(const std::string& png);

 private:
  struct Handlers;
  void exportOnUi() REQUIRES(ui_thread);
  void unexportOnUi() REQUIRES(ui_thread);
  void watcherChanged(bool owned) REQUIRES(ui_thread);
  // A new round of registration: earlier rounds' answers and retries are dropped.
  void registerWithWatcher() REQUIRES(ui_thread);
  void tryRegister(std::uint64_t round, int attempt) REQUIRES(ui_thread);
  void readHostRegistered() REQUIRES(ui_thread);
  // The answer of Available() from what the bus has told.
  void updateAvailable() REQUIRES(ui_thread);
  void setAvailable(bool available, std::string reason);
  void emitOnUi(const char* signal) REQUIRES(ui_thread);
  void click(TrayClick::Button button, std::int32_t x, std::int32_t y);
  Variant property(const char* name) REQUIRES(ui_thread);
  // What the tasks queued for the UI thread hold, to do nothing once the item stopped.
  std::weak_ptr<bool> Alive();

  Executor& tasks_;
  Clock& clock_;
  Logger* const log_;
  const std::function<void(Task)> postToUi_;
  const StatusNotifierOptions options_;
  const std::string busName_;

  Bus* session_ GUARDED_BY(ui_thread) = nullptr;
  Variant pixmaps_ GUARDED_BY(ui_thread);
  unsigned objectId_ GUARDED_BY(ui_thread) = 0;
  unsigned ownId_ GUARDED_BY(ui_thread) = 0;
  bool nameOwned_ GUARDED_BY(ui_thread) = false;
  bool watcherOwned_ GUARDED_BY(ui_thread) = false;
  // The watcher of now took the item, and says a host shows its items.
  bool registered_ GUARDED_BY(ui_thread) = false;
  bool hostRegistered_ GUARDED_BY(ui_thread) = false;
  bool saidNoWatcher_ GUARDED_BY(ui_thread) = false;
  // Count the watchers' owners and the registration rounds, so late answers are told
  // apart.
  std::uint64_t owners_ GUARDED_BY(ui_thread) = 0;
  std::uint64_t rounds_ GUARDED_BY(ui_thread) = 0;
  TimerId retry_ GUARDED_BY(ui_thread) = 0;
  DbusMenu menu_ GUARDED_BY(ui_thread);

  Mutex mu_;
  // Reset when the item stops; any thread copies it.
  std::shared_ptr<bool> alive_ GUARDED_BY(mu_) = std::make_shared<bool>(true);
  bool shown_ GUARDED_BY(mu_) = false;
  bool everShown_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::string tooltip_ GUARDED_BY(mu_);
  std::function<void(const TrayClick&)> onClick_ GUARDED_BY(mu_);
  std::function<void(bool)> onAvailable_ GUARDED_BY(mu_);
  std::function<void()> onMenuOpening_ GUARDED_BY(mu_);
  std::function<void(std::uint64_t, std::size_t)> onMenuChosen_ GUARDED_BY(mu_);
  std::vector<TrayMenuEntry> menuEntries_ GUARDED_BY(mu_);
  std::uint64_t menuRevision_ GUARDED_BY(mu_) = 0;
  // No tray until a watcher with a host took the item.
  bool available_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_) = "托盘图标还没登记";
};

}  // namespace cvl::host::gtk
