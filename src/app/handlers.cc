// The application's side of the bridge: the handlers behind the page commands.
#include "app/desktop_app.h"
#include "bridge/protocol/rules.h"

namespace cvl::app {

using namespace bridge::protocol;

namespace {

// Turns a bare status into a page answer: success carries a null body, an error passes through
// unchanged.
Result<Body> nullOr(const Status& s) {
  if (!s.ok()) return s.error();
  return Body::Null();
}

}  // namespace

// Compares two successive reports without touching a component; applyBallStatus carries the result
// out. Going from "no_personal_space" to "ready" with the same theme sets preload_quick and
// register_hotkey and nothing else.
BallStatusPlan PlanBallStatus(std::string_view previous_mode, std::string_view previous_theme,
                              std::string_view mode, std::string_view theme) {
  BallStatusPlan p;
  p.theme_changed = theme != previous_theme;
  // "ready" asks for the preload on every report, a repeated one too, while "signed_out" asks for
  // the reload only on the change into it, so repeated reports do not reload the page again.
  if (mode == "ready") {
    p.preload_quick = true;
  } else if (mode == "signed_out" && previous_mode != "signed_out") {
    p.reload_quick_signed_out = true;
  }
  // The shortcut follows changes of mode, not the mode itself: it goes on entering
  // "no_personal_space" and comes back on leaving it. Between two other modes, or when the mode
  // repeats, both flags stay false.
  if (mode == "no_personal_space") {
    p.unregister_hotkey = previous_mode != "no_personal_space";
  } else {
    p.register_hotkey = previous_mode == "no_personal_space";
  }
  return p;
}

// The closures capture this, so they must not be called once the application object is gone. They
// use main_, extras_ and notifier_ without a check and so rely on start-up having made them; the
// ball, the quick-entry window and the update manager may be absent, and their commands then
// answer with the kept failure.
Handlers DesktopApp::handlers() {
  Handlers h;
  // Main window and extra windows.
  h.title_set = [this](const std::string& window, const TitleSetArgs& a) -> Result<Body> {
    if (window == "main") {
      main_->SetTitle(a.title);
    } else {
      extras_->SetTitle(window, a.title);
    }
    return Body::Null();
  };
  h.page_state = [this](const std::string& window, const PageStateArgs& a) -> Result<Body> {
    if (window == "main") {
      main_->RecordPageState(a);
    } else {
      extras_->RecordPageState(window, a);
    }
    return Body::Null();
  };
  h.window_open = [this](const std::string&, const WindowOpenArgs& a) -> Result<Body> {
    auto opened = extras_->Open(a.path);
    if (!opened.ok()) {
      log_->Warn("新窗口没打开", {{"error", opened.error()}});
      return opened.error();
    }
    return Body::Null();
  };
  h.browser_open = [this](const std::string&, const BrowserOpenArgs& a) -> Result<Body> {
    Status opened = app_->OpenInBrowser(a.url);
    if (!opened.ok()) {
      log_->Warn("系统浏览器没打开", {{"error", opened.error()}});
      // The page gets this fixed message; the cause goes only to the log.
      return MakeFailure(kCodeFailed, "没能用浏览器打开");
    }
    return Body::Null();
  };
  h.main_open = [this](const std::string& window, const MainOpenArgs& a) -> Result<Body> {
    // From the ball, the quick-entry window steps aside first without handing the
    // foreground back: the user continues in the main window.
    if (window == "ball" && quick_) quick_->CollapseForHandoff();
    // A missing handoff is passed on as an empty text.
    main_->OpenPath(a.path, a.handoff ? std::string_view(a.handoff->text) : std::string_view());
    return Body::Null();
  };
  // Quick-entry window.
  h.quick_show = [this](const std::string&, const QuickShowArgs& a) -> Result<Body> {
    if (!quick_) return absent(quickFailure_);
    quick_->Summon(a.anchor, "");
    return Body::Null();
  };
  h.quick_hide = [this](const std::string&, const QuickHideArgs& a) -> Result<Body> {
    if (!quick_) return absent(quickFailure_);
    // The user goes on in the main window after a handoff: the foreground stays there.
    quick_->Hide(a.reason != "handoff");
    return Body::Null();
  };
  h.quick_held = [this](const std::string&, const QuickHeldArgs& a) -> Result<Body> {
    if (!quick_) return absent(quickFailure_);
    quick_->SetHeld(a.is_held);
    return Body::Null();
  };
  h.quick_resize = [this](const std::string&, const QuickResizeArgs& a) -> Result<Body> {
    if (!quick_) return absent(quickFailure_);
    quick_->Resize(Size{a.width, a.height}, a.card);
    return Body::Null();
  };
  // Ball window.
  h.bubble_show = [this](const std::string&, const BubbleShowArgs& a) -> Result<Body> {
    if (!ball_) return absent(ballFailure_);
    // Beside the quick-entry window; before it has a window of its own, at the ball.
    auto quick = app_->FindWindow("quick");
    ball_->ShowBubbleAt(quick ? quick->PhysicalBounds() : ball_->BallRect(), a);
    return Body::Null();
  };
  h.ball_status = [this](const std::string&, const BallStatusArgs& a) -> Result<Body> {
    return nullOr(applyBallStatus(a));
  };
  h.ball_surface = [this](const std::string&, const BallSurfaceArgs& a) -> Result<Body> {
    if (!ball_) return absent(ballFailure_);
    ball_->SetSurface(Size{a.width, a.height}, a.hits);
    return Body::Null();
  };
  h.ball_menu = [this](const std::string&, const BallMenuArgs& a) -> Result<Body> {
    if (!ball_) return absent(ballFailure_);
    return nullOr(ball_->OpenMenu(a.actions, a.current));
  };
  h.ball_pet = [this](const std::string&, const BallPetArgs& a) -> Result<Body> {
    if (!ball_) return absent(ballFailure_);
    ball_->ApplyPet(a);
    return Body::Null();
  };
  // Notifier.
  h.notify_show = [this](const std::string&, const NotifyShowArgs& a) -> Result<Body> {
    return nullOr(notifier_->Show(a.key, a.title, a.body, a.path));
  };
  h.tip_dismiss = [this](const std::string&, const TipDismissArgs&) -> Result<Body> {
    Status saved = store_->Change([](settings::Settings& s) { s.has_seen_first_run_tip = true; });
    if (!saved.ok()) {
      log_->Warn("没记下首次提示已看过", {{"error", saved.error()}});
      return MakeFailure(kCodeFailed, "没记下，下次还会提示");
    }
    return Body::Null();
  };
  h.settings_change = [this](const std::string& window,
                             const SettingsChangeArgs& a) -> Result<Body> {
    // A failed change ends the command here with its error. The snapshot is taken only after a
    // successful change, so the answer holds the settings as they stand now.
    CVL_TRY_STATUS(changeSettings(a));
    auto kind = WindowOf(window);
    // A window name that WindowOf does not know asks for the snapshot with an empty name instead
    // of failing.
    bridge::Snapshot snap = status_->SnapshotFor(kind ? WindowName(*kind) : std::string_view());
    json::Writer w;
    w.BeginObject().Key("settings");
    bridge::WriteSnapshotSettings(w, snap.settings);
    w.Key("hotkey_status").String(snap.hotkey_status).EndObject();
    return Body::From(w);
  };
  // Update manager.
  h.update_check = [this](const std::string&, const NoArgs&) -> Result<Body> {
    if (!updates_) return absent(updatesFailure_);
    auto state = updates_->CheckNow();
    if (!state.ok()) return state.error();
    json::Writer w;
    bridge::WriteUpdateState(w, *state);
    return Body::From(w);
  };
  h.update_install = [this](const std::string&, const NoArgs&) -> Result<Body> {
    return nullOr(installUpdate("foreground"));
  };
  h.window_minimise = windowButton("window.minimise");
  h.window_toggle_maximise = windowButton("window.toggle_maximise");
  h.window_close = windowButton("window.close");
  return h;
}

Handler<NoArgs> DesktopApp::windowButton(std::string button) {
  return
      [this, button = std::move(button)](const std::string& window, const NoArgs&) -> Result<Body> {
        // The window is looked up by name at each press, not when the handler is made, because it
        // can be closed and its page's message can still arrive.
        auto w = app_->FindWindow(window);
        if (!w) return MakeFailure(kCodeFailed, "窗口已经关了");
        windows::RunWindowButton(*w, button);
        return Body::Null();
      };
}

// Fields the page left out stay as they are. The shortcut and the autostart switch come before the
// settings file because either can refuse, and a value that was refused must not be saved.
Status DesktopApp::changeSettings(const SettingsChangeArgs& a) {
  // A given hotkey replaces the registered shortcut first; its failure is returned as
  // it is and nothing else changes.
  std::string previousHotkey = store_->Snapshot().hotkey;
  if (a.hotkey && hotkeys_) CVL_TRY_STATUS(hotkeys_->Replace(*a.hotkey));
  if (a.is_autostart) {
    if (Status switched = autostart_->SetEnabled(*a.is_autostart); !switched.ok()) {
      log_->Warn("改开机自启失败", {{"error", switched.error()}});
      return MakeFailure(kCodeFailed, "开机自启没改成");
    }
  }
  // is_autostart is not written here: the switch above has already applied it, and the store gets
  // only the other four fields.
  Status saved = store_->Change([&a](settings::Settings& s) {
    if (a.is_ball_visible) s.is_ball_visible = *a.is_ball_visible;
    if (a.is_edge_autohide) s.is_edge_autohide = *a.is_edge_autohide;
    if (a.hotkey) s.hotkey = *a.hotkey;
    if (a.close_main_action) s.close_main_action = *a.close_main_action;
  });
  if (!saved.ok()) {
    log_->Warn("设置没写进文件", {{"error", saved.error()}});
    // The shortcut that works stays the one the settings name.
    if (a.hotkey && hotkeys_) (void)hotkeys_->Replace(previousHotkey);
    return MakeFailure(kCodeFailed, "设置没存上");
  }
  // The ball is shown or hidden only after the save succeeded, so a failed save leaves it as it
  // was.
  if (a.is_ball_visible && ball_) {
    if (*a.is_ball_visible) {
      ball_->Reveal("setting");
    } else {
      ball_->Conceal("setting");
    }
  }
  return Ok();
}

Status DesktopApp::applyBallStatus(const BallStatusArgs& a) {
  if (!ball_) return absent(ballFailure_);
  // This must be read before ApplyStatus: the plan needs the report in force until now, and
  // afterwards the new one could be compared with itself.
  BallStatusArgs before = ball_->Report();
  ball_->ApplyStatus(a);
  // An absent theme counts as the empty string. If the last report said "dark" and this one names
  // no theme, "" differs from "dark", so theme_changed is set and the windows get SetTheme with an
  // empty name.
  BallStatusPlan plan =
      PlanBallStatus(before.mode, before.theme.value_or(""), a.mode, a.theme.value_or(""));
  if (plan.theme_changed) {
    // Every window the shell draws follows the ball page's theme, the tips too.
    main_->SetTheme(a.theme.value_or(""));
    extras_->SetTheme(a.theme.value_or(""));
    if (tips_) tips_->SetTheme(a.theme.value_or(""));
    if (dialog_) dialog_->SetTheme(a.theme.value_or(""));
  }
  if (quick_) {
    if (plan.preload_quick) {
      quick_->Preload();
    } else if (plan.reload_quick_signed_out) {
      quick_->ReloadSignedOut();
    }
  }
  if (hotkeys_) {
    if (plan.unregister_hotkey) {
      hotkeys_->Unregister();
    } else if (plan.register_hotkey) {
      // The shortcut is read from the store at this moment, so the one last saved is registered.
      hotkeys_->Register(store_->Snapshot().hotkey);
    }
  }
  // The mode is tested first, so other reports leave the flag set; exchange reads and clears it in
  // one step, so only one "ready" report opens the quick entry. It comes after ApplyStatus because
  // quickEntry asks the ball for its mode again.
  if (a.mode == "ready" && quickOnReady_.exchange(false)) quickEntry();
  return Ok();
}

void DesktopApp::quickEntry(std::uint64_t user_time) {
  // With the ball "ready" the quick-entry window is summoned at the cursor; otherwise
  // the main window is the place to go.
  if (ball_ && quick_ && ball_->Report().mode == "ready") {
    quick_->Summon("cursor", "", user_time);
    return;
  }
  main_->Show();
}

Status DesktopApp::installUpdate(std::string_view intent) {
  // The update manager's InstallNow installs a ready update or, for "quit", ends the
  // application. Without it there is never an update to install.
  if (!updates_ && intent == "quit") {
    app_->Quit();
    return Ok();
  }
  // Without an update manager, any intent but "quit" gets the kept failure as its answer.
  Status installed = updates_ ? updates_->InstallNow(intent) : Status(absent(updatesFailure_));
  if (!installed.ok())
    log_->Info("这次没换新版", {{"intent", intent}, {"error", installed.error()}});
  return installed;
}

// WhenOpen runs its task on the calling thread if the gate is already open, so the inner post is
// what moves the work to a background task in both cases. Without a dialog nothing happens.
void DesktopApp::CheckUpdate() {
  started_.WhenOpen([this] {
    post([this] {
      if (dialog_) dialog_->Open();
    });
  });
}

void DesktopApp::openFromNotification(std::string path, std::string key) {
  started_.WhenOpen([this, path = std::move(path), key = std::move(key)] {
    // The posted task takes its own copies of path and key, since it can run after the outer
    // closure is gone.
    post([this, path, key] {
      main_->OpenPath(path);
      // The main window opens the path even without a ball; only the event, a body such as
      // {"key":"k1"}, needs the ball's page.
      if (!ball_) return;
      json::Writer w;
      w.BeginObject().Key("key").String(key).EndObject();
      ball_->Emit("notify.clicked", Body::From(w));
    });
  });
}

void DesktopApp::onStatusPublished(const bridge::Snapshot& snapshot) {
  // Until start has made them there is nothing to refresh. The update dialog is
  // written before the gate opens, and follows the tray.
  if (std::shared_ptr<tray::TrayMenu> tray = trayMenu()) tray->Refresh(snapshot);
  // The tray is read under mu_ and may be refreshed before the gate opens. dialog_ has no lock of
  // its own: start writes it before opening the gate, so seeing the gate open is what makes
  // reading it here sound.
  if (!started_.IsOpen()) return;
  if (dialog_) dialog_->Refresh(snapshot.update);
}

// Returns a copy of the pointer, so the caller uses the tray without holding mu_ and keeps it
// alive meanwhile.
std::shared_ptr<tray::TrayMenu> DesktopApp::trayMenu() {
  MutexLock l(mu_);
  return tray_;
}

}  // namespace cvl::app
