/*
 * Supplies the options and default bounds of page windows and attaches their event handling. A
 * pageFrame remembers the last maximised state under its mutex: window events reach onChange,
 * which sends only differences, while a successful handshake always sends. The remaining functions
 * hold back a close, run title-bar buttons and reload a crashed page.
 */
#include "windows/frame.h"

#include <optional>

#include "base/json/write.h"

namespace cvl::windows {

using bridge::protocol::Body;

namespace {

Body stateBody(bool maximised) {
  // For true the body is {"is_maximised":true}.
  json::Writer w;
  w.BeginObject().Key("is_maximised").Bool(maximised).EndObject();
  return Body::From(w);
}

}  // namespace

host::Rgba BackgroundFor(std::string_view theme) {
  // The match is exact, so "Night" gets the light colour too.
  if (theme == "night") return {26, 22, 19, 255};
  return {247, 240, 232, 255};
}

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
  // The refusal of everything must come first, or it would overwrite the two exceptions below.
  o.permissions = host::DenyAllPermissions();
  o.permissions[static_cast<int>(host::PermissionKind::Geolocation)] =
      host::PermissionState::Default;
  o.permissions[static_cast<int>(host::PermissionKind::ClipboardRead)] =
      host::PermissionState::Default;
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
  // An area of 1280 by 800 at 0,0 gives 1024 by 640 at 128,80. Adding the area's own origin keeps
  // the window on its screen when that screen does not start at 0,0.
  std::int64_t w = static_cast<std::int64_t>(static_cast<double>(area.width) * 0.8);
  std::int64_t h = static_cast<std::int64_t>(static_cast<double>(area.height) * 0.8);
  return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

// ---------------------------------------------------------------- page frame

void pageFrame::send(bool maximised) {
  bridge_.Emit(window_, "window.state", stateBody(maximised));
}

void pageFrame::onChange() {
  bool now = window_->IsMaximised();
  bool changed;
  {
    // Comparing and storing under one lock lets two events for the same change send once: false to
    // true sends, true to true does not. The lock is released before sending.
    MutexLock l(mu_);
    changed = now != isMaximised_;
    isMaximised_ = now;
  }
  if (changed) send(now);
}

void pageFrame::onHandshake(bool ok) {
  // False means there is no page to tell. After true the send is unconditional, because a reloaded
  // page knows nothing of what its predecessor was told.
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
  // The frame owns the window, so a strong capture would form a cycle. The caller must keep the
  // returned pointer, or these events do nothing.
  std::weak_ptr<pageFrame> weak = frame;
  for (auto e : {host::WindowEvent::Maximised, host::WindowEvent::Unmaximised,
                 host::WindowEvent::Restored}) {
    window->OnEvent(e, [weak] {
      if (auto f = weak.lock()) f->onChange();
    });
  }
  return frame;
}

// ---------------------------------------------------------------- close, buttons, crash

std::function<void(host::EventHookContext&)> keepOpen(host::Application& app,
                                                      std::function<void()> onClose) {
  // The application is held by reference and must outlive the hook. An empty `onClose` is allowed:
  // the close is still cancelled.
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

void reloadOnCrash(bridge::Bridge& bridge, const std::shared_ptr<host::Window>& window) {
  // The window's own listener list must not keep the window alive.
  std::weak_ptr<host::Window> weak = window;
  window->OnEvent(host::WindowEvent::PageCrashed, [&bridge, weak] {
    auto w = weak.lock();
    if (!w) return;
    // The old handshake is dropped before the reload, so that this cannot wipe out the new page's
    // hello.
    bridge.PageGone(w->name());
    w->Reload();
  });
}

}  // namespace cvl::windows
