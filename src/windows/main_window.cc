#include "windows/main_window.h"

#include "base/json/write.h"
#include "base/url.h"

namespace cvl::windows {

using bridge::protocol::Body;

namespace {

Body stateBody(bool maximised) {
  json::Writer w;
  w.BeginObject().Key("is_maximised").Bool(maximised).EndObject();
  return Body::From(w);
}

}  // namespace

host::Rgba BackgroundFor(std::string_view theme) {
  if (theme == "night") return {26, 22, 19, 255};
  return {247, 240, 232, 255};
}

std::string OfflineUrl(std::string_view path) { return "/offline.html?to=" + PercentEncode(path, true); }

host::WindowOptions pageWindowOptions(std::string name, std::string title, std::string url,
                                      std::string_view theme, Rect bounds) {
  host::WindowOptions o;
  o.name = std::move(name);
  o.title = std::move(title);
  o.url = std::move(url);
  o.width = bounds.width;
  o.height = bounds.height;
  o.position = Point{bounds.x, bounds.y};
  o.frameless = true;
  o.min_width = kPageMinWidth;
  o.min_height = kPageMinHeight;
  o.drag_regions = true;
  o.background = BackgroundFor(theme);
  o.permissions = host::DenyAllPermissions();
  o.permissions[static_cast<int>(host::PermissionKind::Geolocation)] = host::PermissionState::Default;
  o.permissions[static_cast<int>(host::PermissionKind::ClipboardRead)] = host::PermissionState::Default;
  return o;
}

Rect defaultPageBounds(host::Application& app) {
  std::optional<host::Screen> primary = app.PrimaryScreen();
  if (!primary) {
    auto all = app.Screens();
    if (!all.empty()) primary = all.front();
  }
  // A host that reports no screen at all still gets a window the minimum allows.
  Rect area = primary ? primary->work_area : Rect{0, 0, 1280, 800};
  std::int64_t w = static_cast<std::int64_t>(static_cast<double>(area.width) * 0.8);
  std::int64_t h = static_cast<std::int64_t>(static_cast<double>(area.height) * 0.8);
  return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

// ---------------------------------------------------------------- page frame

void pageFrame::send(bool maximised) { bridge_.Emit(window_, "window.state", stateBody(maximised)); }

void pageFrame::onChange() {
  bool now = window_->IsMaximised();
  bool changed;
  {
    MutexLock l(mu_);
    changed = now != isMaximised_;
    isMaximised_ = now;
  }
  if (changed) send(now);
}

void pageFrame::onHandshake(bool ok) {
  if (!ok) return;
  bool now = window_->IsMaximised();
  {
    MutexLock l(mu_);
    isMaximised_ = now;
  }
  send(now);
}

std::shared_ptr<pageFrame> trackPageFrame(bridge::Bridge& bridge,
                                          const std::shared_ptr<host::Window>& window) {
  auto frame = std::make_shared<pageFrame>(bridge, window);
  std::weak_ptr<pageFrame> weak = frame;
  for (auto e : {host::WindowEvent::Maximised, host::WindowEvent::Unmaximised,
                 host::WindowEvent::Restored}) {
    window->OnEvent(e, [weak] {
      if (auto f = weak.lock()) f->onChange();
    });
  }
  return frame;
}

std::function<void(host::EventHookContext&)> keepOpen(host::Application& app,
                                                      std::function<void()> onClose) {
  return [&app, onClose = std::move(onClose)](host::EventHookContext& cx) {
    if (app.IsShuttingDown()) return;
    cx.Cancel();
    if (onClose) onClose();
  };
}

bool RunWindowButton(host::Window& window, std::string_view command) {
  if (command == "window.close") {
    window.Close();
  } else if (command == "window.minimise") {
    window.Minimise();
  } else if (command == "window.toggle_maximise") {
    window.ToggleMaximise();
  } else {
    return false;
  }
  return true;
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

Result<std::shared_ptr<MainWindow>> MainWindow::New(MainWindowDeps deps, std::string path, bool show,
                                                    const profile::BuildProfile& profile) {
  std::string origin = profile.start_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::shared_ptr<MainWindow> self(new MainWindow(std::move(deps), origin, path));

  Rect bounds = self->initialBounds();
  host::WindowOptions opts = pageWindowOptions("main", profile.display_name, origin + path, "", bounds);
  opts.hidden = true;
  auto created = self->app_.CreateWindow(opts);
  if (!created.ok()) return created.error().Wrap("建主窗口");
  self->window_ = *created;

  // Listeners hold the controller weakly: the host may raise events while the
  // application takes things down.
  std::weak_ptr<MainWindow> weak = self;
  self->window_->HookEvent(host::WindowEvent::Closing, keepOpen(self->app_, [weak] {
                             if (auto s = weak.lock()) s->HandleClose();
                           }));
  if (self->deps_.focus != nullptr) self->deps_.focus->trackPageWindow(self->window_);
  self->frame_ = trackPageFrame(self->bridge_, self->window_);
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
    if (generation != fallbackGeneration_ || isVerified_) return;
  }
  window_->SetUrl(OfflineUrl(path));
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
  // A page that leaves must be followed by a verified one in time.
  if (!ok) ShowFallback(path);
}

void MainWindow::HandleClose() {
  settings::Settings s = store_.Snapshot();
  if (s.close_main_action == "quit") {
    if (deps_.quit) deps_.quit();
    return;
  }
  app_.RunOnUiAndWait([w = window_] { w->Hide(); });
  if (s.has_seen_close_tip) return;
  // Only a tip that was shown counts as seen.
  if (!deps_.tips) return;
  deps_.tips(kCloseTipTitle);
  Status marked = store_.Change([](settings::Settings& v) { v.has_seen_close_tip = true; });
  if (!marked.ok()) {
    log_.Warn("没记下已提示过「还在托盘里」，下次关窗口会再提示", {{"error", marked.error()}});
  }
}

void MainWindow::HandleVisibility() { Emit("quiet"); }

void MainWindow::ReceiveOfflinePage(std::string_view message) {
  if (RunWindowButton(*window_, message)) return;
  log_.Warn("本机兜底页发来认不出的消息，已丢弃", {{"bytes", message.size()}});
}

void MainWindow::SetTheme(std::string_view theme) { window_->SetBackgroundColour(BackgroundFor(theme)); }

void MainWindow::SetTitle(std::string_view title) { window_->SetTitle(title); }

void MainWindow::RecordPageState(const bridge::protocol::PageStateArgs& state) {
  MutexLock l(mu_);
  pageState_ = state;
  path_ = state.path;
}

bridge::protocol::PageStateArgs MainWindow::PageState() {
  MutexLock l(mu_);
  return {pageState_.has_unsaved, path_};
}

bool MainWindow::IsTucked() { return !window_->IsVisible() || window_->IsMinimised(); }

void MainWindow::SaveBounds() {
  std::optional<host::Screen> screen = window_->CurrentScreen();
  if (!screen) {
    log_.Warn("取不到主窗口所在的屏幕，这次的位置没记", {{"error", "窗口不在任何屏幕上"}});
    return;
  }
  bool maximised = window_->IsMaximised();
  Rect b = window_->Bounds();
  Status saved = store_.Change([&](settings::Settings& s) {
    if (maximised && s.main_window) {
      // The restored bounds stay what they were before the maximise.
      s.main_window->screen_id = screen->id;
      s.main_window->is_maximized = true;
      return;
    }
    s.main_window = settings::MainWindowBounds{screen->id, b.x, b.y, b.width, b.height, maximised};
  });
  if (!saved.ok()) log_.Warn("记主窗口位置失败", {{"error", saved.error()}});
}

bool MainWindow::Emit(std::string_view name, Body body) { return bridge_.Emit(window_, name, std::move(body)); }

void MainWindow::Probe() { Emit("page.probe"); }

}  // namespace cvl::windows
