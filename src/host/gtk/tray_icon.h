#pragma once
// The tray icon as a StatusNotifierItem on the session bus, written over GDBus: the
// object /StatusNotifierItem under the name org.kde.StatusNotifierItem-<pid>-1,
// registered with org.kde.StatusNotifierWatcher, and again whenever the watcher's
// owner changes (a panel that restarts). Activate shows as the primary click;
// ContextMenu and SecondaryActivate as the other one. Its menu is the shell's own: no
// dbusmenu is exported.
//
// Whether a tray shows the icon: a watcher owns its name and says a host is
// registered (IsStatusNotifierHostRegistered and its two signals). Without a watcher
// the icon waits for one; that is said once at Warn.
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

  // `post_to_ui` queues a task on the UI thread, which owns the bus. Clicks and
  // changes of availability are told on tasks of `tasks`.
  StatusNotifierTray(Executor& tasks, Logger* log, std::function<void(Task)> post_to_ui,
                     StatusNotifierOptions options);
  ~StatusNotifierTray() override;

  Status Available() override;
  Status Show(TrayIconOptions options) override;
  Status SetTooltip(std::string_view text) override;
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
  void exportOnUi();
  void unexportOnUi();
  void watcherChanged(bool owned);
  void registerWithWatcher();
  void readHostRegistered();
  void setAvailable(bool available, std::string reason);
  void emitOnUi(const char* signal);
  void click(TrayClick::Button button, std::int32_t x, std::int32_t y);
  Variant property(const char* name);

  Executor& tasks_;
  Logger* const log_;
  const std::function<void(Task)> postToUi_;
  const StatusNotifierOptions options_;
  const std::string busName_;

  // UI thread only.
  Bus* session_ = nullptr;
  std::shared_ptr<bool> alive_;
  Variant pixmaps_;
  unsigned objectId_ = 0;
  unsigned ownId_ = 0;
  bool nameOwned_ = false;
  bool watcherOwned_ = false;
  bool saidNoWatcher_ = false;
  std::uint64_t registrations_ = 0;  // counts the watchers' owners, so late answers are told apart

  Mutex mu_;
  bool shown_ GUARDED_BY(mu_) = false;
  bool everShown_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::string tooltip_ GUARDED_BY(mu_);
  std::function<void(const TrayClick&)> onClick_ GUARDED_BY(mu_);
  std::function<void(bool)> onAvailable_ GUARDED_BY(mu_);
  // Until the bus has told, a tray is taken to be there.
  bool available_ GUARDED_BY(mu_) = true;
  std::string reason_ GUARDED_BY(mu_);
};

}  // namespace cvl::host::gtk
