/*
 * Opens additional page windows and keeps, under one mutex, the open windows, the last reported
 * page states and the names still owing a probe answer. Open registers a window and its closing
 * event removes it. Calling Probe, waiting for AreProbesAnswered and then asking HasUnsaved gives
 * a fresh answer, because HasUnsaved reads only recorded reports. Showing, emitting and forgetting
 * happen after the mutex is released.
 */
#include "windows/extra_windows.h"

namespace cvl::windows {

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is needed
// because Open calls weak_from_this.
std::shared_ptr<ExtraWindows> ExtraWindows::New(ExtraWindowsDeps deps) {
  return std::shared_ptr<ExtraWindows>(new ExtraWindows(std::move(deps)));
}

Result<std::string> ExtraWindows::Open(std::string_view path) {
  std::string name;
  std::string theme;
  {
    MutexLock l(mu_);
    // The number is spent even if creation fails: when "extra-1" fails, the next attempt is
    // "extra-2".
    ++opened_;
    name = "extra-" + std::to_string(opened_);
    theme = theme_;
  }
  host::Application& app = *deps_.app;
  host::WindowOptions o =
      pageWindowOptions(name, deps_.displayName, deps_.startOrigin + std::string(path), theme,
                        defaultPageBounds(app));
  // Hidden until it is known everywhere: a window the user can see can be closed, and
  // its closing must find it in the map to take it out again.
  o.hidden = true;
  auto made = app.CreateWindow(o);
  if (!made.ok()) return made.error().Wrap("开新窗口");
  std::shared_ptr<host::Window> window = std::move(*made);
  std::shared_ptr<pageFrame> frame = trackPageFrame(*deps_.bridge, window);
  {
    MutexLock l(mu_);
    // This entry keeps the frame alive after Open returns; the handshake and window callbacks hold
    // it only weakly.
    windows_[name] = entry{window, frame};
  }
  if (deps_.focus != nullptr) deps_.focus->trackPageWindow(window);
  std::weak_ptr<pageFrame> weakFrame = frame;
  deps_.bridge->WatchHandshake(name, [weakFrame](bool ok) {
    if (auto f = weakFrame.lock()) f->onHandshake(ok);
  });
  reloadOnCrash(*deps_.bridge, window);
  // A strong capture would form a cycle through windows_ and the window's listener.
  std::weak_ptr<ExtraWindows> weak = weak_from_this();
  window->OnEvent(host::WindowEvent::Closing, [weak, name] {
    if (auto self = weak.lock()) self->onClosing(name);
  });
  window->Show();
  window->Focus();
  return name;
}

void ExtraWindows::onClosing(const std::string& name) {
  {
    MutexLock l(mu_);
    windows_.erase(name);
    pageStates_.erase(name);
  }
  deps_.bridge->Forget(name);
}

void ExtraWindows::SetTitle(std::string_view name, std::string_view title) {
  std::shared_ptr<host::Window> w;
  {
    MutexLock l(mu_);
    auto it = windows_.find(std::string(name));
    if (it == windows_.end()) return;
    w = it->second.window;
  }
  w->SetTitle(title);
}

void ExtraWindows::RecordPageState(std::string_view name,
                                   const bridge::protocol::PageStateArgs& state) {
  MutexLock l(mu_);
  std::string key(name);
  // A late report from a closed window would otherwise leave a state that no closing event
  // removes.
  if (!windows_.count(key)) return;
  pageStates_[key] = state;
  probeAwaited_.erase(key);
}

std::shared_ptr<host::Window> ExtraWindows::firstUnsaved() {
  MutexLock l(mu_);
  // Names come in string order, so "extra-10" is looked at before "extra-2".
  for (const auto& [name, state] : pageStates_) {
    if (!state.has_unsaved) continue;
    auto it = windows_.find(name);
    if (it != windows_.end()) return it->second.window;
  }
  return nullptr;
}

bool ExtraWindows::HasUnsaved() {
  return firstUnsaved() != nullptr;
}

void ExtraWindows::ShowUnsaved() {
  std::shared_ptr<host::Window> w = firstUnsaved();
  if (!w) return;
  w->Show();
  w->Focus();
}

std::vector<std::shared_ptr<host::Window>> ExtraWindows::openWindows() {
  MutexLock l(mu_);
  std::vector<std::shared_ptr<host::Window>> all;
  for (const auto& [name, e] : windows_) all.push_back(e.window);
  return all;
}

std::vector<std::string> ExtraWindows::Names() {
  MutexLock l(mu_);
  std::vector<std::string> names;
  for (const auto& [name, e] : windows_) names.push_back(name);
  return names;
}

void ExtraWindows::Probe() {
  for (const auto& w : openWindows()) {
    {
      MutexLock l(mu_);
      // Marked before sending, since an answer may arrive before Emit returns; marking afterwards
      // would wait for an answer already received.
      probeAwaited_.insert(w->name());
    }
    if (!deps_.bridge->Emit(w, "page.probe", bridge::protocol::Body::Null())) {
      MutexLock l(mu_);
      probeAwaited_.erase(w->name());
    }
  }
}

bool ExtraWindows::AreProbesAnswered() {
  MutexLock l(mu_);
  for (auto it = probeAwaited_.begin(); it != probeAwaited_.end();) {
    // A window closed meanwhile answers no more.
    it = windows_.count(*it) ? std::next(it) : probeAwaited_.erase(it);
  }
  // Also true when nothing was probed.
  return probeAwaited_.empty();
}

void ExtraWindows::SetTheme(std::string_view theme) {
  {
    MutexLock l(mu_);
    // Stored for windows opened later; the loop below recolours those already open.
    theme_ = std::string(theme);
  }
  host::Rgba colour = BackgroundFor(theme);
  for (const auto& w : openWindows()) w->SetBackgroundColour(colour);
}

}  // namespace cvl::windows
