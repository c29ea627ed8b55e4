/*
 * Builds one list of menu items from the latest snapshot and the ball's report, and feeds it to
 * two menus: the shell's own menu window and the one the desktop draws for the icon. The icon's
 * callbacks only post tasks, which then run the handlers here. A choice in the desktop's menu
 * comes back as a revision and an index, looked up in the items kept from the last publication.
 * Setting changes go out through an action and leave the held snapshot alone; Refresh brings the
 * new values in.
 */
#include "tray/tray.h"

#include "system/pointer.h"
#include "tray/labels.h"

namespace cvl::tray {

using bridge::protocol::SettingsChangeArgs;
using windows::MenuItem;

namespace {

MenuItem separator() {
  MenuItem i;
  i.is_separator = true;
  return i;
}

MenuItem item(std::string_view label, std::function<void()> run, bool opensWindow) {
  MenuItem i;
  i.label = std::string(label);
  i.run = std::move(run);
  i.opens_window = opensWindow;
  return i;
}

}  // namespace

// log_ is bound through deps_, so deps_ must stay declared before it, and the logger must not be
// null.
TrayMenu::TrayMenu(TrayMenuDeps deps) : deps_(std::move(deps)), log_(*deps_.log) {}

std::shared_ptr<TrayMenu> TrayMenu::New(TrayMenuDeps deps, const bridge::Snapshot& snapshot) {
  // A shared_ptr must own the object before Refresh runs, because itemsLocked calls weak_from_this
  // for the items' actions.
  std::shared_ptr<TrayMenu> self(new TrayMenu(std::move(deps)));
  std::weak_ptr<TrayMenu> weak = self;
  host::TrayIconOptions opts;
  opts.tooltip = std::string(self->deps_.appName);
  Executor* tasks = self->deps_.tasks;
  // The callbacks hold the menu weakly and the executor as a plain pointer: a click after the menu
  // is gone does nothing, but the executor must outlive the icon's callbacks.
  opts.on_click = [weak, tasks](const host::TrayClick& click) {
    tasks->Post([weak, click] {
      if (auto s = weak.lock()) s->onClick(click);
    });
  };
  opts.on_available = [weak, tasks](bool available) {
    tasks->Post([weak, available] {
      if (auto s = weak.lock()) s->onAvailable(available);
    });
  };
  opts.on_menu_opening = [weak, tasks] {
    tasks->Post([weak] {
      if (auto s = weak.lock()) s->onDesktopMenuOpening();
    });
  };
  opts.on_menu_chosen = [weak, tasks](std::uint64_t revision, std::size_t index) {
    tasks->Post([weak, revision, index] {
      if (auto s = weak.lock()) s->onDesktopMenuChosen(revision, index);
    });
  };
  if (Status shown = self->deps_.tray->Show(std::move(opts)); !shown.ok()) {
    self->log_.Warn("托盘图标没放上", {{"error", shown.error()}});
  }
  self->Refresh(snapshot);
  return self;
}

bridge::protocol::BallStatusArgs TrayMenu::ballReport() {
  return deps_.ball ? deps_.ball->Report() : bridge::protocol::BallStatusArgs{};
}

bool TrayMenu::isBallTemporarilyHidden() {
  return deps_.ball && deps_.ball->IsTemporarilyHidden();
}

void TrayMenu::onAvailable(bool available) {
  if (available) {
    log_.Info("托盘出现了，关主窗口时收进托盘");
    return;
  }
  log_.Info("桌面没有托盘了，关主窗口时改为最小化");
  if (deps_.actions.TrayLost) deps_.actions.TrayLost();
}

void TrayMenu::Refresh(const bridge::Snapshot& snapshot) {
  std::vector<MenuItem> items;
  {
    MutexLock l(mu_);
    snapshot_ = snapshot;
    items = itemsLocked();
  }
  (void)deps_.tray->SetTooltip(trayTooltip(deps_.appName, snapshot, ballReport()));
  // This call takes a copy, since the items are moved into the menu window right after it.
  publishDesktopMenu(items);
  if (deps_.menu.Update) deps_.menu.Update(std::string(kOwner), std::move(items));
}

void TrayMenu::publishDesktopMenu(std::vector<MenuItem> items) {
  auto revision = deps_.tray->SetMenu(desktopMenuEntries(items));
  if (!revision.ok()) return;  // no icon: nothing draws the menu
  MutexLock l(mu_);
  // Two publications may return out of order: the icon's latest revision is the
  // highest, and its entries are the ones built with it.
  if (*revision < desktopRevision_) return;
  // With revision 5 stored, a late 4 never gets here while a 6 does. Revision and items change
  // together under one lock, so an index is not looked up in another revision's list.
  desktopRevision_ = *revision;
  desktopItems_ = std::move(items);
}

void TrayMenu::onDesktopMenuOpening() {
  std::vector<MenuItem> items;
  {
    MutexLock l(mu_);
    readAutostartLocked();
    items = itemsLocked();
  }
  publishDesktopMenu(std::move(items));
}

void TrayMenu::onDesktopMenuChosen(std::uint64_t revision, std::size_t index) {
  std::function<void()> run;
  {
    MutexLock l(mu_);
    // A choice in a list that has changed since names what is no longer there.
    if (revision != desktopRevision_ || index >= desktopItems_.size()) {
      log_.Info("托盘菜单在选择前变了，这次选择不算",
                {{"revision", static_cast<std::int64_t>(revision)},
                 {"current", static_cast<std::int64_t>(desktopRevision_)}});
      return;
    }
    // The index fits because desktopMenuEntries makes one entry for each item, separators
    // included.
    const MenuItem& chosen = desktopItems_[index];
    if (chosen.is_separator || chosen.is_disabled || !chosen.children.empty()) return;
    // Copied out so that it runs without mu_: the ball item's action takes that lock itself.
    run = chosen.run;
  }
  if (run) run();
}

std::vector<host::TrayMenuEntry> desktopMenuEntries(const std::vector<MenuItem>& items) {
  std::vector<host::TrayMenuEntry> entries;
  entries.reserve(items.size());
  for (const MenuItem& i : items) {
    host::TrayMenuEntry e;
    e.is_separator = i.is_separator;
    if (!i.is_separator) {
      e.label = i.label;
      e.is_toggle = i.is_toggle;
      e.is_checked = i.is_checked;
      // An item without an action is greyed out, which also covers a submenu's parent that has no
      // action of its own.
      e.is_disabled = i.is_disabled || !i.run;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void TrayMenu::onClick(const host::TrayClick& click) {
  if (click.button == host::TrayClick::Button::Primary) {
    if (deps_.actions.ShowMain) deps_.actions.ShowMain();
    return;
  }
  // Desktops drop the click's place or give none: the menu opens where the pointer is.
  openMenu();
}

void TrayMenu::openMenu() {
  // The menu opens at the origin when the pointer cannot be read. The read comes before the lock,
  // so a slow display does not hold up Refresh.
  Point at{0, 0};
  if (deps_.desktop != nullptr) {
    if (auto p = system::ReadPointer(*deps_.desktop)) at = *p;
  }
  std::vector<MenuItem> items;
  {
    MutexLock l(mu_);
    MonoTime now = deps_.clock->Monotonic();
    // After an opening at 1000 ms, a click at 1200 is dropped. It does not move openedAt_, so one
    // at 1300 opens the menu again.
    if (openedAt_ && now - *openedAt_ < kReopenGuard) return;
    openedAt_ = now;
    readAutostartLocked();
    items = itemsLocked();
  }
  if (deps_.menu.Open) {
    deps_.menu.Open(std::string(kOwner), std::move(items), ballReport().theme.value_or(""), at);
  }
}

// Overwrites the held snapshot's value, so the check mark and the action built next agree with
// what was just read. It counts as off without a switch or after a failed read, and the next
// Refresh replaces it.
void TrayMenu::readAutostartLocked() {
  // The entry may have been changed outside the shell since the last snapshot.
  bool on = false;
  if (deps_.autostart != nullptr) {
    auto enabled = deps_.autostart->IsEnabled();
    if (enabled.ok()) {
      on = *enabled;
    } else {
      log_.Warn("读开机自启状态失败，托盘里按没开显示", {{"error", enabled.error()}});
    }
  }
  snapshot_.settings.is_autostart = on;
}

std::vector<MenuItem> TrayMenu::itemsLocked() {
  const bridge::protocol::BallStatusArgs report = ballReport();
  const bool temporarilyHidden = isBallTemporarilyHidden();
  const std::string& mode = report.mode;
  // Without a personal space the ball and settings items are left out; the signed_out mode keeps
  // both.
  const bool personal = mode != "no_personal_space";
  // Must stay weak: desktopItems_ keeps these actions inside the menu itself, and a strong pointer
  // would form a cycle that never frees it.
  std::weak_ptr<TrayMenu> weak = weak_from_this();
  const Actions& a = deps_.actions;
  // The wrapper gives the item an action even when f is unset; such an item stays enabled and does
  // nothing when chosen.
  auto call = [](const std::function<void()>& f) {
    return [f] {
      if (f) f();
    };
  };

  std::vector<MenuItem> items;
  if (mode == "signed_out") {
    items.push_back(item(
        kItemSignIn,
        [f = a.OpenMain] {
          if (f) f("/");
        },
        true));
  } else {
    items.push_back(item(kItemOpen, call(a.ShowMain), true));
  }
  items.push_back(separator());
  if (personal) {
    MenuItem ball = item(
        kItemBall,
        [weak] {
          if (auto s = weak.lock()) s->ToggleBallVisible();
        },
        false);
    ball.is_toggle = true;
    // A temporarily hidden ball shows unchecked although its setting is on, matching
    // ToggleBallVisible, which then brings it back.
    ball.is_checked = snapshot_.settings.is_ball_visible && !temporarilyHidden;
    items.push_back(std::move(ball));
  }
  // Captured when the list is built, so a choice sets the opposite of what the menu showed, even
  // if the snapshot has changed since.
  const bool autostart = snapshot_.settings.is_autostart;
  MenuItem start = item(
      kItemAutostart,
      [weak, autostart] {
        SettingsChangeArgs args;
        args.is_autostart = !autostart;
        if (auto s = weak.lock()) s->changeSettings(args);
      },
      false);
  start.is_toggle = true;
  start.is_checked = autostart;
  items.push_back(std::move(start));
  if (personal) {
    items.push_back(item(
        kItemSettings,
        [f = a.OpenMain] {
          if (f) f(std::string(kSettingsPath));
        },
        true));
  }
  const bridge::UpdateState& u = snapshot_.update;
  std::string progress = updateProgressLabel(u.phase, u.version, u.progress, u.message);
  // The first match wins: a download at 42 shows its progress line even when is_system_managed is
  // set, and the check item appears only when nothing else applies.
  if (u.phase == "ready") {
    items.push_back(item(kItemInstall, call(a.InstallUpdate), false));
  } else if (!progress.empty()) {
    MenuItem label = item(progress, nullptr, false);
    label.is_disabled = true;
    items.push_back(std::move(label));
  } else if (u.is_system_managed) {
    MenuItem label = item(kItemSystemManaged, nullptr, false);
    label.is_disabled = true;
    items.push_back(std::move(label));
  } else {
    items.push_back(item(kItemCheck, call(a.CheckUpdate), true));
  }
  items.push_back(separator());
  items.push_back(item(kItemQuit, call(a.Quit), false));
  return items;
}

void TrayMenu::ToggleBallVisible() {
  bool visible;
  {
    MutexLock l(mu_);
    // Copied so that mu_ is free before changeSettings: the action may then lead to a Refresh,
    // which takes it.
    visible = snapshot_.settings.is_ball_visible;
  }
  if (visible && !isBallTemporarilyHidden()) {
    SettingsChangeArgs args;
    args.is_ball_visible = false;
    changeSettings(args);
    return;
  }
  // With the setting on and the ball temporarily hidden, no setting is changed and only the hiding
  // ends. With the setting off, both steps run.
  if (!visible) {
    SettingsChangeArgs args;
    args.is_ball_visible = true;
    changeSettings(args);
  }
  if (deps_.ball) deps_.ball->SetTemporarilyHidden(false);
}

void TrayMenu::changeSettings(const SettingsChangeArgs& args) {
  if (!deps_.actions.ChangeSettings) return;
  // A failure is only logged, so callers carry on as after a success.
  if (Status changed = deps_.actions.ChangeSettings(args); !changed.ok()) {
    log_.Warn("托盘改设置没成功", {{"error", changed.error()}});
  }
}

}  // namespace cvl::tray
