#include "windows/main_window.h"

#include "base/json/write.h"
#include "base/url.h"
#include "bridge/protocol/rules.h"

namespace cvl::windows {

using bridge::protocol::Body;

std::string OfflineUrl(std::string_view path) {
  return "/offline.html?to=" + PercentEncode(path, true);
}

// ---------------------------------------------------------------- main window

MainWindow::MainWindow(MainWindowDeps deps, std::string startOrigin, std::string path)
    : deps_(std::move(deps)),
      app_(*deps_.app),
      bridge_(*deps_.bridge),
      store_(*deps_.store),
      log_(*deps_.log),
      startOrigin_(std::move(startOrigin)),
      fallback_(*deps_.clock),
      path_(std::move(path)) {}

Result<std::shared_ptr<MainWindow>> MainWindow::New(MainWindowDeps deps, std::string path,
                                                    bool show,
                                                    const profile::BuildProfile& profile) {
  std::string origin = profile.start_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::shared_ptr<MainWindow> self(new MainWindow(std::move(deps), origin, path));

  Rect bounds = self->initialBounds();
  host::WindowOptions opts =
      pageWindowOptions("main", profile.display_name, origin + path, "", bounds);
  opts.hidden = true;
  // In place before the first load: a site that is not there fails it at once.
  std::weak_ptr<MainWindow> early = self;
  opts.on_page_load = [early](const host::PageLoad& load) {
    if (auto s = early.lock()) s->onPageLoad(load);
  };
  auto created = self->app_.CreateWindow(opts);
  if (!created.ok()) return created.error().Wrap("建主窗口");
  self->window_ = *created;

  // Listeners hold the controller weakly: the host may raise events while the
  // application takes things down.
  std::weak_ptr<MainWindow> weak = self;
  // What a close does reads, and may write, the settings file: never on the thread
  // that reports window events.
  Executor* tasks = self->deps_.tasks;
  self->window_->HookEvent(host::WindowEvent::Closing, keepOpen(self->app_, [weak, tasks] {
                             tasks->Post([weak] {
                               if (auto s = weak.lock()) s->HandleClose();
                             });
                           }));
  if (self->deps_.focus != nullptr) self->deps_.focus->trackPageWindow(self->window_);
  self->frame_ = trackPageFrame(self->bridge_, self->window_);
  // A page whose process died is gone as after a bye (the countdown to the offline
  // page starts again) and is loaded again.
  reloadOnCrash(self->bridge_, self->window_);
  for (auto e : {host::WindowEvent::Hidden, host::WindowEvent::Minimised}) {
    self->window_->OnEvent(e, [weak] {
      if (auto s = weak.lock()) s->HandleVisibility();
    });
  }
  for (auto e : {host::WindowEvent::MoveEnded, host::WindowEvent::ResizeEnded,
                 host::WindowEvent::Maximised, host::WindowEvent::Unmaximised}) {
    self->window_->OnEvent(e, [weak] {
      if (auto s = weak.lock()) s->SaveBounds();
    });
  }
  self->bridge_.WatchHandshake("main", [weak](bool ok) {
    if (auto s = weak.lock()) s->onHandshake(ok);
  });
  self->ShowFallback(path);
  if (show) self->Show();
  return self;
}

Rect MainWindow::initialBounds() {
  settings::Settings s = store_.Snapshot();
  if (s.main_window && app_.ScreenById(s.main_window->screen_id)) {
    const auto& b = *s.main_window;
    MutexLock l(mu_);
    isMaximizePending_ = b.is_maximized;
    return {b.x, b.y, b.width, b.height};
  }
  return defaultPageBounds(app_);
}

void MainWindow::Show() {
  bool maximise;
  {
    MutexLock l(mu_);
    maximise = isMaximizePending_;
    isMaximizePending_ = false;
  }
  if (maximise) window_->Maximise();
  window_->Show();
  window_->Focus();
}

void MainWindow::OpenPath(const std::string& path, std::string_view handoff) {
  Show();
  json::Writer w;
  w.BeginObject().Key("path").String(path);
  if (!handoff.empty()) w.Key("handoff").RawValue(handoff);
  w.EndObject();
  // A verified page moves itself, keeping its state; anything else is reloaded.
  if (Emit("navigate", Body::From(w))) return;
  {
    MutexLock l(mu_);
    path_ = path;
  }
  window_->SetUrl(startOrigin_ + path);
  ShowFallback(path);
}

void MainWindow::ShowFallback(const std::string& path) {
  std::weak_ptr<MainWindow> weak = weak_from_this();
  MutexLock l(mu_);
  std::uint64_t generation = ++fallbackGeneration_;
  fallback_.Start(kFallbackDelay, [weak, generation, path] {
    if (auto s = weak.lock()) s->onFallbackTo(generation, path);
  });
}

void MainWindow::onFallbackTo(std::uint64_t generation, const std::string& path) {
  {
    MutexLock l(mu_);
    if (generation != fallbackGeneration_ || isVerified_ || showsOffline_) return;
  }
  window_->SetUrl(OfflineUrl(path));
}

void MainWindow::onPageLoad(const host::PageLoad& load) {
  auto address = ParseUrl(load.url);
  if (load.kind == host::PageLoad::Kind::Committed) {
    bool offline = address.ok() && address->scheme == host::kAssetScheme;
    {
      MutexLock l(mu_);
      showsOffline_ = offline;
    }
    if (offline && deps_.pageSettled) deps_.pageSettled();
    return;
  }
  // Only the site's own pages are replaced; a page that fails to reach another site
  // leaves the window on what it showed.
  auto start = ParseUrl(startOrigin_);
  if (!start.ok() || !IsSameOrigin(*start, load.url)) return;
  std::string rest =
      load.url.substr(std::min(load.url.find('/', load.url.find("//") + 2), load.url.size()));
  std::string path;
  {
    MutexLock l(mu_);
    if (bridge::protocol::IsSitePath(rest)) path_ = rest;
    path = path_;
    ++fallbackGeneration_;
    fallback_.Stop();
  }
  log_.Info("主窗口的页面没打开，换上本机兜底页", {{"url", load.url}, {"error", load.error}});
  window_->SetUrl(OfflineUrl(path));
  if (deps_.pageSettled) deps_.pageSettled();
}

void MainWindow::onHandshake(bool ok) {
  frame_->onHandshake(ok);
  std::string path;
  {
    MutexLock l(mu_);
    isVerified_ = ok;
    if (ok) ++fallbackGeneration_;
    path = path_;
  }
  // Outside the lock: stopping waits for a countdown in progress, which takes it.
  if (ok) fallback_.Stop();
  if (ok && deps_.pageSettled) deps_.pageSettled();
  if (ok && deps_.saidHello) deps_.saidHello();
  // A page that leaves must be followed by a verified one in time.
  if (!ok) ShowFallback(path);
}

void MainWindow::HandleClose() {
  settings::Settings s = store_.Snapshot();
  if (s.close_main_action == "quit") {
    if (deps_.quit) deps_.quit();
    return;
  }
  if (deps_.hasTray && !deps_.hasTray()) {
    // It stays in the dock or task bar, and no tip speaks of a tray that is not there.
    (void)app_.RunOnUiAndWait([w = window_] { w->Minimise(); });
    return;
  }
  (void)app_.RunOnUiAndWait([w = window_] { w->Hide(); });
  if (s.has_seen_close_tip) return;
  // Only a tip that was shown counts as seen.
  if (!deps_.tips) return;
  deps_.tips(kCloseTipTitle);
  Status marked = store_.Change([](settings::Settings& v) { v.has_seen_close_tip = true; });
  if (!marked.ok()) {
    log_.Warn("没记下已提示过「还在托盘里」，下次关窗口会再提示", {{"error", marked.error()}});
  }
}

void MainWindow::ReturnFromTray() {
  (void)app_.RunOnUiAndWait([w = window_] {
    if (!w->IsVisible()) w->ShowMinimised();
  });
}

void MainWindow::HandleVisibility() {
  Emit("quiet");
}

void MainWindow::ReceiveOfflinePage(std::string_view message) {
  if (RunWindowButton(*window_, message)) return;
  log_.Warn("本机兜底页发来认不出的消息，已丢弃", {{"bytes", message.size()}});
}

void MainWindow::SetTheme(std::string_view theme) {
  window_->SetBackgroundColour(BackgroundFor(theme));
}

void MainWindow::SetTitle(std::string_view title) {
  window_->SetTitle(title);
}

void MainWindow::RecordPageState(const bridge::protocol::PageStateArgs& state) {
  MutexLock l(mu_);
  pageState_ = state;
  path_ = state.path;
  isProbeAwaited_ = false;
}

bridge::protocol::PageStateArgs MainWindow::PageState() {
  MutexLock l(mu_);
  return {pageState_.has_unsaved, path_};
}

bool MainWindow::IsTucked() {
  return !window_->IsVisible() || window_->IsMinimised();
}

void MainWindow::SaveBounds() {
  std::optional<host::Screen> screen = window_->CurrentScreen();
  if (!screen) {
    log_.Warn("取不到主窗口所在的屏幕，这次的位置没记", {{"error", "窗口不在任何屏幕上"}});
    return;
  }
  boundsToSave next{screen->id, window_->Bounds(), window_->IsMaximised()};
  bool post;
  {
    MutexLock l(mu_);
    unsavedBounds_ = std::move(next);
    post = !std::exchange(isSavingBounds_, true);
  }
  // Writing syncs the disk, which may take long: never on the thread of the events.
  if (post) {
    deps_.tasks->Post([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->writeBounds();
    });
  }
}

void MainWindow::writeBounds() {
  // One writer at a time, so an older position can never land after a newer one.
  for (;;) {
    boundsToSave b;
    {
      MutexLock l(mu_);
      if (!unsavedBounds_) {
        isSavingBounds_ = false;
        return;
      }
      b = std::move(*unsavedBounds_);
      unsavedBounds_.reset();
    }
    Status saved = store_.Change([&](settings::Settings& s) {
      if (b.maximised && s.main_window) {
        // The restored bounds stay what they were before the maximise.
        s.main_window->screen_id = b.screenId;
        s.main_window->is_maximized = true;
        return;
      }
      s.main_window = settings::MainWindowBounds{b.screenId,     b.bounds.x,      b.bounds.y,
                                                 b.bounds.width, b.bounds.height, b.maximised};
    });
    if (!saved.ok()) log_.Warn("记主窗口位置失败", {{"error", saved.error()}});
  }
}

bool MainWindow::Emit(std::string_view name, Body body) {
  return bridge_.Emit(window_, name, std::move(body));
}

void MainWindow::Probe() {
  {
    MutexLock l(mu_);
    isProbeAwaited_ = true;
  }
  // A page that is not there to hear the probe is not waited for.
  if (!Emit("page.probe")) {
    MutexLock l(mu_);
    isProbeAwaited_ = false;
  }
}

bool MainWindow::IsProbeAnswered() {
  MutexLock l(mu_);
  return !isProbeAwaited_;
}

}  // namespace cvl::windows
