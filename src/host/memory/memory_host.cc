/*
 * Plays a whole desktop host in memory: windows, desktop queries, a key-value store and the
 * application loop, with counters and scripted failures for the caller to inspect. Window changes
 * go through MemoryApplication::OnUi, which queues them for the thread inside Run or, when no loop
 * runs, performs them at once. Page messages take the other way, from PostFromPage through Deliver
 * to the task executor. Each object guards its state with its own mutex and lets go of it before
 * running listeners, since those may call straight back in.
 */
#include "host/memory/memory_host.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/url.h"
#include "host/resolve_url.h"

namespace cvl::host::memory {

namespace {

// Rounds to the nearest whole number, halves away from zero: 101 at scale 2 gives 51, and -101
// gives -51.
std::int64_t Scaled(std::int64_t v, double scale) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) / scale));
}

// Each value is rounded by itself, so edges can shift by one: x 1 and width 1 at scale 2 both
// become 1, which puts the right edge at 2 although 2 / 2 is 1.
Rect ToLogical(Rect r, double scale) {
  return {Scaled(r.x, scale), Scaled(r.y, scale), Scaled(r.width, scale), Scaled(r.height, scale)};
}

// The page's full address; a bare path is a page of the local asset origin.
std::string AddressOf(const std::string& url) {
  return ResolveUrl(url);
}

// The origin an address names ("scheme://host[:port]"), "null" when it names none.
std::string OriginOfAddress(std::string_view address) {
  auto u = ParseUrl(address);
  // An address carrying a user name counts as having no origin, just like an opaque or hostless
  // one.
  if (!u.ok() || u->IsOpaque() || u->host.empty() || u->has_user) return "null";
  return u->scheme + "://" + u->host;
}

}  // namespace

// For a message from the top page itself: the page is its own top, so both pairs of fields hold
// the same values.
OriginInfo PageOrigin(std::string_view address) {
  OriginInfo o;
  o.source = AddressOf(std::string(address));
  o.top_source = o.source;
  o.is_main_frame = true;
  o.origin = OriginOfAddress(o.source);
  o.top_origin = o.origin;
  return o;
}

OriginInfo FrameOrigin(std::string_view address, std::string_view top_address) {
  OriginInfo o;
  o.source = AddressOf(std::string(address));
  o.top_source = AddressOf(std::string(top_address));
  o.origin = OriginOfAddress(o.source);
  o.top_origin = OriginOfAddress(o.top_source);
  // One ancestor only: this describes a frame sitting directly in the top page, not one nested
  // deeper.
  o.ancestor_origins = {o.top_origin};
  return o;
}

// ---------------------------------------------------------------- window

MemoryWindow::MemoryWindow(MemoryApplication& app, WindowOptions opts, NativeHandle handle)
    : app_(app), name_(opts.name), handle_(handle), opts_(std::move(opts)) {
  MutexLock l(mu_);
  visible_ = !opts_.hidden;
  // A window that starts visible counts as shown once, without a call to Show.
  if (visible_) show_count_ = 1;
  url_ = opts_.url;
  // There is nothing to hold back without an address, so the option alone does not set this.
  holds_page_ = opts_.hold_page && !opts_.url.empty();
  title_ = opts_.title;
  background_ = opts_.background;
  Point at = opts_.position.value_or(Point{0, 0});
  physical_ = {at.x, at.y, opts_.width, opts_.height};
  if (opts_.on_page_load) events_.OnPageLoad(opts_.on_page_load);
}

// The task owns a reference to the window, so it may run after everyone else has let go of it.
// Because the task can also run after a close, the changes that matter check closed_ themselves.
// Needs a shared_ptr owner, so it cannot be used from the constructor.
void MemoryWindow::OnUi(std::function<void(MemoryWindow&)> f) {
  app_.OnUi([self = shared_from_this(), f = std::move(f)] { f(*self); });
}

// Runs f on the UI thread and waits for it. Tasks leave the queue in order, so a thread that calls
// Show and then IsVisible sees its own change. Call it without holding mu_: the functions passed
// in take that lock, possibly on another thread.
template <class F>
auto MemoryWindow::Ask(F f) -> decltype(f()) {
  if constexpr (std::is_void_v<decltype(f())>) {
    (void)app_.RunOnUiAndWait(f);
  } else {
    // The result is built empty first and then assigned, so the type f returns must be
    // default-constructible. Capturing it by reference is fine because the call waits.
    decltype(f()) out{};
    (void)app_.RunOnUiAndWait([&] { out = f(); });
    return out;
  }
}

// Also ends a minimised state, but raises no event for it, unlike Focus. Every call on an open
// window counts, even when it is already visible.
void MemoryWindow::Show() {
  OnUi([](MemoryWindow& w) {
    MutexLock l(w.mu_);
    if (w.closed_) return;
    w.visible_ = true;
    w.minimised_ = false;
    ++w.show_count_;
  });
}

void MemoryWindow::ShowMinimised() {
  OnUi([](MemoryWindow& w) {
    {
      MutexLock l(w.mu_);
      if (w.closed_) return;
      // Set before the early return below, so a window that is hidden and minimised becomes
      // visible again without a second Minimised event.
      w.visible_ = true;
      if (w.minimised_) return;
      w.minimised_ = true;
    }
    // Raised after the inner block has released mu_: a listener that asks the window for its state
    // takes that lock again.
    w.events_.Raise(WindowEvent::Minimised);
  });
}

void MemoryWindow::Hide() {
  OnUi([](MemoryWindow& w) {
    bool was;
    {
      MutexLock l(w.mu_);
      // Only a real change is reported: hiding twice raises Hidden once, and a closed window
      // raises nothing.
      was = w.visible_ && !w.closed_;
      w.visible_ = false;
    }
    if (was) w.events_.Raise(WindowEvent::Hidden);
  });
}

void MemoryWindow::Focus() {
  OnUi([](MemoryWindow& w) {
    bool was_min;
    {
      MutexLock l(w.mu_);
      if (w.closed_) return;
      // Remembered under the lock, so that Restored is raised only when the window really was
      // minimised.
      was_min = w.minimised_;
      w.minimised_ = false;
      w.visible_ = true;
      ++w.focus_count_;
    }
    if (was_min) w.events_.Raise(WindowEvent::Restored);
    // Comes last and outside the lock, since it runs the desktop's foreground watchers, which may
    // query this window.
    w.app_.fake_desktop().SetForeground(w.handle_);
  });
}

// Closing takes two locked steps with the hooks between them. The first step turns away a window
// already closed, the hooks may then veto, and only after that is the window marked closed and
// dropped by the application.
void MemoryWindow::Close() {
  OnUi([](MemoryWindow& w) {
    {
      MutexLock l(w.mu_);
      if (w.closed_) return;
    }
    // A true result means a hook cancelled the close, and the window stays exactly as it was.
    if (w.events_.Raise(WindowEvent::Closing)) return;
    {
      MutexLock l(w.mu_);
      w.closed_ = true;
      w.visible_ = false;
    }
    // This may drop the application's last reference; the one held by the OnUi task keeps w valid
    // until the lambda ends.
    w.app_.Forget(&w);
  });
}

void MemoryWindow::Minimise() {
  OnUi([](MemoryWindow& w) {
    {
      MutexLock l(w.mu_);
      // A repeated call raises no second event.
      if (w.closed_ || w.minimised_) return;
      w.minimised_ = true;
    }
    w.events_.Raise(WindowEvent::Minimised);
  });
}

void MemoryWindow::Maximise() {
  OnUi([](MemoryWindow& w) {
    {
      MutexLock l(w.mu_);
      if (w.closed_ || w.maximised_) return;
      w.maximised_ = true;
    }
    w.events_.Raise(WindowEvent::Maximised);
  });
}

void MemoryWindow::ToggleMaximise() {
  OnUi([](MemoryWindow& w) {
    bool now;
    {
      MutexLock l(w.mu_);
      if (w.closed_) return;
      w.maximised_ = !w.maximised_;
      // Copied under the lock so the event matches this toggle, even if the state changes again
      // before it is raised.
      now = w.maximised_;
    }
    w.events_.Raise(now ? WindowEvent::Maximised : WindowEvent::Unmaximised);
  });
}

// Reads through the UI thread, as do the other state queries here, so changes queued earlier are
// already applied.
bool MemoryWindow::IsVisible() {
  return Ask([this] {
    MutexLock l(mu_);
    return visible_;
  });
}
bool MemoryWindow::IsMinimised() {
  return Ask([this] {
    MutexLock l(mu_);
    return minimised_;
  });
}
bool MemoryWindow::IsMaximised() {
  return Ask([this] {
    MutexLock l(mu_);
    return maximised_;
  });
}

Rect MemoryWindow::PhysicalBounds() {
  return Ask([this] {
    MutexLock l(mu_);
    return physical_;
  });
}

// Converts with the scale of the screen the window is on: 1500 physical pixels at scale 1.5 are
// 1000 logical ones. With no screens at all the scale is 1.
Rect MemoryWindow::Bounds() {
  Rect p = PhysicalBounds();
  auto s = CurrentScreen();
  return ToLogical(p, s ? s->scale : 1.0);
}

void MemoryWindow::SetPhysicalBounds(Rect r) {
  OnUi([r](MemoryWindow& w) {
    MutexLock l(w.mu_);
    // Counts calls, not differences: setting the same rectangle twice adds two.
    ++w.bounds_changes_;
    w.physical_ = r;
  });
}

Status MemoryWindow::MoveNow(Point p) {
  // Straight to the window, past the UI queue, as a display connection of its own would.
  MutexLock l(mu_);
  if (closed_) return Error("移动窗口失败：窗口已关");
  // Only the position changes. The move is counted in direct_moves_, apart from the changes that
  // went through the UI queue.
  physical_.x = p.x;
  physical_.y = p.y;
  ++direct_moves_;
  return Ok();
}

// The screen holding the window's centre wins, then the primary one, then the first; nothing comes
// back only when there are no screens. A window at x 1800 with width 400 has its centre at 2000,
// so it belongs to a neighbour starting at 1920 although its left edge does not.
std::optional<Screen> MemoryWindow::CurrentScreen() {
  Rect p = PhysicalBounds();
  Point centre{p.x + p.width / 2, p.y + p.height / 2};
  auto screens = app_.Screens();
  for (auto& s : screens)
    if (s.physical_bounds.Contains(centre)) return s;
  for (auto& s : screens)
    if (s.is_primary) return s;
  if (!screens.empty()) return screens.front();
  return std::nullopt;
}

// Starts a load by the host. It stays pending until CommitPage or FailLoad settles it, and
// host_load_ marks that time.
void MemoryWindow::SetUrl(std::string_view url) {
  OnUi([u = std::string(url)](MemoryWindow& w) {
    MutexLock l(w.mu_);
    ++w.url_loads_;
    // An explicit load replaces a page that was being held back.
    w.holds_page_ = false;
    w.url_ = u;
    // As on a real page: scripts from now on are for the document this load brings,
    // and wait for it to say it is ready; what waited for the one before is dropped.
    if (!w.host_load_) w.ready_before_load_ = w.ready_;
    w.host_load_ = true;
    w.ready_ = false;
    w.waiting_scripts_.clear();
  });
}

// Only counts the request; address, readiness and waiting scripts stay as they are.
void MemoryWindow::Reload() {
  MutexLock l(mu_);
  if (!closed_) ++reload_count_;
}

void MemoryWindow::SetTitle(std::string_view title) {
  OnUi([t = std::string(title)](MemoryWindow& w) {
    MutexLock l(w.mu_);
    w.title_ = t;
  });
}

void MemoryWindow::SetBackgroundColour(Rgba c) {
  OnUi([c](MemoryWindow& w) {
    MutexLock l(w.mu_);
    w.background_ = c;
  });
}

// The hook sees each script on the thread calling RunScript, before any queueing and before the
// checks for a closed window or a foreign origin.
void MemoryWindow::OnRunScript(std::function<void(std::string_view)> hook) {
  MutexLock l(mu_);
  run_script_hook_ = std::move(hook);
}

void MemoryWindow::RunScript(std::string_view script) {
  std::function<void(std::string_view)> hook;
  {
    MutexLock l(mu_);
    // Copied so that it runs without mu_ and may use the window.
    hook = run_script_hook_;
  }
  if (hook) hook(script);
  OnUi([s = std::string(script)](MemoryWindow& w) {
    const std::string& site = w.app_.options().site_origin;
    MutexLock l(w.mu_);
    if (w.closed_) return;
    // With a site origin set, scripts reach only pages of that site or of the local asset origin;
    // others are counted as refused and dropped. An empty setting turns the check off.
    if (!site.empty()) {
      // Judged when the task runs, not when RunScript was called, so a SetUrl queued earlier
      // already counts.
      std::string origin = OriginOfAddress(AddressOf(w.url_));
      if (origin != site && origin != std::string(kAssetScheme) + "://" + std::string(kAssetHost)) {
        ++w.refused_scripts_;
        return;
      }
    }
    if (w.ready_) {
      ++w.script_count_;
      if (w.keep_scripts_) w.scripts_.push_back(s);
    } else {
      // Held in order until the page reports ready. A new load, a crash or a failed host load
      // empties the list instead.
      w.waiting_scripts_.push_back(s);
    }
  });
}

void MemoryWindow::SetIgnoreMouseEvents(bool ignore) {
  // An empty list of shapes means no part of the window takes the mouse, while no region at all
  // means no restriction. IgnoresMouse tests for the same difference.
  SetInputRegion(ignore ? InputRegion(std::vector<InputShape>{}) : std::nullopt);
}

void MemoryWindow::SetInputRegion(InputRegion region) {
  OnUi([r = std::move(region)](MemoryWindow& w) {
    MutexLock l(w.mu_);
    ++w.region_changes_;
    w.region_ = r;
  });
}

void MemoryWindow::SetClipRegion(InputRegion region) {
  OnUi([r = std::move(region)](MemoryWindow& w) {
    MutexLock l(w.mu_);
    w.clip_ = r;
  });
}

ListenerId MemoryWindow::OnEvent(WindowEvent e, std::function<void()> listener) {
  return events_.On(e, std::move(listener));
}

ListenerId MemoryWindow::HookEvent(WindowEvent e, std::function<void(EventHookContext&)> hook) {
  return events_.Hook(e, std::move(hook));
}

ListenerId MemoryWindow::OnPageLoad(PageLoadListener listener) {
  return events_.OnPageLoad(std::move(listener));
}

// Makes the given address the current document, which is not ready until it says so. If the page
// moved on by itself, waiting scripts were meant for the old document and go; after a SetUrl they
// were meant for this one and stay.
void MemoryWindow::CommitPage(std::string url) {
  {
    MutexLock l(mu_);
    if (closed_) return;
    url_ = url;
    ready_ = false;
    // Scripts written after the host's own load are for this document.
    if (!host_load_) waiting_scripts_.clear();
    host_load_ = false;
  }
  PageLoad load;
  load.kind = PageLoad::Kind::Committed;
  load.url = AddressOf(url);
  // Waits until the listeners have run, so the caller can check their effects right after
  // CommitPage returns.
  Ask([&] { events_.RaisePageLoad(load); });
}

// Reports a load that did not arrive. Only a pending host load is undone; a failed navigation of
// the page's own leaves readiness and waiting scripts alone.
void MemoryWindow::FailLoad(std::string url, std::string error) {
  {
    // The page stays; what was written for the document that never came goes.
    MutexLock l(mu_);
    if (host_load_) {
      host_load_ = false;
      waiting_scripts_.clear();
      // The earlier document is still there, so it gets back the readiness it had before the first
      // pending SetUrl.
      ready_ = ready_before_load_;
    }
  }
  PageLoad load;
  load.kind = PageLoad::Kind::Failed;
  load.url = AddressOf(url);
  load.error = std::move(error);
  Ask([&] { events_.RaisePageLoad(load); });
}

void MemoryWindow::RemoveListener(ListenerId id) {
  events_.Remove(id);
}

bool MemoryWindow::Raise(WindowEvent e) {
  return Ask([this, e] { return events_.Raise(e); });
}

// Acts as the page sending a message. Returns true only when the message was passed on to the
// application; reserved messages and those from a closed window return false.
bool MemoryWindow::PostFromPage(std::string message, std::optional<OriginInfo> origin) {
  {
    MutexLock l(mu_);
    if (closed_) return false;
    // Recorded before the reserved check, so Echoes lists the runtime's own messages as well.
    echoes_.push_back(message);
    if (message.rfind(kReservedPrefix, 0) == 0) {
      if (message == kRuntimeReady) {
        ready_ = true;
        // Released in the order they were written, under the same lock that sets ready_, so a
        // script arriving meanwhile cannot slip in ahead of them.
        for (auto& s : waiting_scripts_) scripts_.push_back(std::move(s));
        waiting_scripts_.clear();
      }
      return false;
    }
  }
  app_.Deliver(shared_from_this(), std::move(message), std::move(origin));
  return true;
}

bool MemoryWindow::PostFromPage(std::string message) {
  // Speaks for the main page at its current address; pass an origin explicitly to speak for a
  // frame.
  return PostFromPage(std::move(message), PageOrigin(Url()));
}

// Sets readiness without a message from the page. True releases what waited; false makes later
// scripts wait.
void MemoryWindow::SetPageReady(bool ready) {
  MutexLock l(mu_);
  ready_ = ready;
  if (ready) {
    for (auto& s : waiting_scripts_) scripts_.push_back(std::move(s));
    waiting_scripts_.clear();
  }
}

void MemoryWindow::CrashPage() {
  {
    MutexLock l(mu_);
    if (closed_) return;
    // The page must report ready again before scripts reach it; those waiting for the dead
    // document are lost.
    ready_ = false;
    waiting_scripts_.clear();
  }
  Raise(WindowEvent::PageCrashed);
}

int MemoryWindow::ReloadCount() {
  MutexLock l(mu_);
  return reload_count_;
}

// Affects only scripts arriving while the page is ready: with keeping off they are still counted,
// but their text is not stored.
void MemoryWindow::SetKeepScripts(bool keep) {
  MutexLock l(mu_);
  keep_scripts_ = keep;
}

std::size_t MemoryWindow::ScriptCount() {
  MutexLock l(mu_);
  return script_count_;
}

std::vector<std::string> MemoryWindow::Scripts() {
  MutexLock l(mu_);
  return scripts_;
}
// Hands over the stored scripts and leaves the list empty, so the next call returns only newer
// ones.
std::vector<std::string> MemoryWindow::TakeScripts() {
  MutexLock l(mu_);
  return std::exchange(scripts_, {});
}
std::vector<std::string> MemoryWindow::Echoes() {
  MutexLock l(mu_);
  return echoes_;
}
int MemoryWindow::RefusedScripts() {
  MutexLock l(mu_);
  return refused_scripts_;
}
std::string MemoryWindow::Url() {
  MutexLock l(mu_);
  return url_;
}
std::string MemoryWindow::Title() {
  MutexLock l(mu_);
  return title_;
}
std::optional<Rgba> MemoryWindow::Background() {
  MutexLock l(mu_);
  return background_;
}
bool MemoryWindow::IgnoresMouse() {
  MutexLock l(mu_);
  return region_.has_value() && region_->empty();
}
InputRegion MemoryWindow::Region() {
  MutexLock l(mu_);
  return region_;
}
InputRegion MemoryWindow::ClipRegion() {
  MutexLock l(mu_);
  return clip_;
}
int MemoryWindow::DirectMoves() {
  MutexLock l(mu_);
  return direct_moves_;
}
// Lets a held page go without touching the address or the load count, where SetUrl changes both.
void MemoryWindow::LoadHeldPage() {
  OnUi([](MemoryWindow& w) {
    MutexLock l(w.mu_);
    w.holds_page_ = false;
  });
}

bool MemoryWindow::HoldsPage() {
  return Ask([this] {
    MutexLock l(mu_);
    return holds_page_;
  });
}

int MemoryWindow::UrlLoads() {
  MutexLock l(mu_);
  return url_loads_;
}
int MemoryWindow::BoundsChanges() {
  MutexLock l(mu_);
  return bounds_changes_;
}
int MemoryWindow::RegionChanges() {
  MutexLock l(mu_);
  return region_changes_;
}
bool MemoryWindow::IsClosed() {
  MutexLock l(mu_);
  return closed_;
}
int MemoryWindow::ShowCount() {
  MutexLock l(mu_);
  return show_count_;
}
int MemoryWindow::FocusCount() {
  MutexLock l(mu_);
  return focus_count_;
}

// ---------------------------------------------------------------- desktop

NativeHandle MemoryDesktop::ForegroundWindow() {
  MutexLock l(mu_);
  return foreground_;
}

bool MemoryDesktop::SetForegroundWindow(NativeHandle w) {
  {
    MutexLock l(mu_);
    // Only known handles can come to the front, whether foreign or the application's own.
    if (!foreign_.count(w) && !own_.count(w)) return false;
  }
  // SetForeground takes mu_ itself, hence the block above.
  SetForeground(w);
  return true;
}

bool MemoryDesktop::IsWindow(NativeHandle w) {
  MutexLock l(mu_);
  return foreign_.count(w) || own_.count(w);
}

// A foreign window has a stored flag; one of the application's own is asked through the function
// given to RegisterOwn.
bool MemoryDesktop::IsWindowVisible(NativeHandle w) {
  std::function<bool()> own;
  {
    MutexLock l(mu_);
    if (auto it = foreign_.find(w); it != foreign_.end()) return it->second.second;
    auto it = own_.find(w);
    if (it == own_.end()) return false;
    // Called after the lock is released, because it takes the window's own mutex and the two
    // should not nest.
    own = it->second;
  }
  return own();
}

std::int64_t MemoryDesktop::WindowProcessId(NativeHandle w) {
  MutexLock l(mu_);
  if (auto it = foreign_.find(w); it != foreign_.end()) return it->second.first;
  // Process id 0 stands for a handle nobody registered.
  return own_.count(w) ? kOwnPid : 0;
}

Result<Point> MemoryDesktop::PointerPosition() {
  MutexLock l(mu_);
  // Failed reads count too.
  ++pointer_reads_;
  if (!pointer_error_.empty()) return Error(pointer_error_);
  return pointer_;
}

Result<Duration> MemoryDesktop::IdleTime() {
  MutexLock l(mu_);
  if (!idle_error_.empty()) return Error(idle_error_);
  return idle_;
}

// Only records the request: any handle is accepted, and a MemoryWindow with that handle keeps its
// bounds.
Status MemoryDesktop::MoveWindow(NativeHandle w, Point p) {
  MutexLock l(mu_);
  moves_.emplace_back(w, p);
  return Ok();
}

Status MemoryDesktop::ShowWithoutActivating(NativeHandle w) {
  MutexLock l(mu_);
  shown_without_activating_.push_back(w);
  return Ok();
}

Status MemoryDesktop::WatchForeground(std::function<void(NativeHandle)> listener) {
  MutexLock l(mu_);
  if (!watch_error_.empty()) return Error(watch_error_);
  foreground_watchers_.push_back(std::move(listener));
  return Ok();
}

Result<Desktop::PresentationState> MemoryDesktop::Presentation() {
  MutexLock l(mu_);
  if (!presentation_error_.empty()) return Error(presentation_error_);
  return presentation_;
}

void MemoryDesktop::FailWatchForeground(std::string error) {
  MutexLock l(mu_);
  watch_error_ = std::move(error);
}
int MemoryDesktop::ForegroundWatchers() {
  MutexLock l(mu_);
  return static_cast<int>(foreground_watchers_.size());
}
// Setting a state also ends a failure planted by FailPresentation.
void MemoryDesktop::SetPresentation(PresentationState state) {
  {
    MutexLock l(mu_);
    presentation_ = state;
    presentation_error_.clear();
  }
  FullscreenMayHaveChanged();
}
void MemoryDesktop::FailPresentation(std::string error) {
  {
    MutexLock l(mu_);
    presentation_error_ = std::move(error);
  }
  FullscreenMayHaveChanged();
}
Status MemoryDesktop::WatchFullscreenChanges(std::function<void()> listener) {
  MutexLock l(mu_);
  if (!reports_fullscreen_) return Error("这个桌面报告不了全屏状态的变化");
  fullscreen_watchers_.push_back(std::move(listener));
  return Ok();
}
// Decides only whether new watchers are accepted; those already registered keep being called.
void MemoryDesktop::ReportFullscreenChanges(bool on) {
  MutexLock l(mu_);
  reports_fullscreen_ = on;
}
// Runs the watchers on the calling thread, on a copy so that one may register another. They get no
// value and may run when nothing changed, so they have to read the state themselves.
void MemoryDesktop::FullscreenMayHaveChanged() {
  std::vector<std::function<void()>> watchers;
  {
    MutexLock l(mu_);
    watchers = fullscreen_watchers_;
  }
  for (auto& w : watchers) w();
}
std::vector<NativeHandle> MemoryDesktop::ShownWithoutActivating() {
  MutexLock l(mu_);
  return shown_without_activating_;
}

bool MemoryDesktop::IsCompositing() {
  MutexLock l(mu_);
  return compositing_;
}

Status MemoryDesktop::WatchCompositing(std::function<void(bool)> listener) {
  // Refused here, because calling an empty std::function later would throw on the UI thread.
  if (!listener) return Error("合成器监听为空");
  MutexLock l(mu_);
  compositing_watchers_.push_back(std::move(listener));
  return Ok();
}

void MemoryDesktop::SetCompositing(bool on) {
  std::vector<std::function<void(bool)>> watchers;
  {
    MutexLock l(mu_);
    // Watchers hear only real changes.
    if (compositing_ == on) return;
    compositing_ = on;
    watchers = compositing_watchers_;
  }
  OnUi([watchers, on] {
    for (auto& f : watchers) f(on);
  });
}

void MemoryDesktop::SetUiRunner(std::function<void(Task)> on_ui) {
  MutexLock l(mu_);
  on_ui_ = std::move(on_ui);
}

// Falls back to running the task on the caller when no runner is set.
void MemoryDesktop::OnUi(Task t) {
  std::function<void(Task)> on_ui;
  {
    MutexLock l(mu_);
    on_ui = on_ui_;
  }
  if (on_ui) {
    on_ui(std::move(t));
  } else {
    t();
  }
}

// A screen is entered in fullscreen_ with a window, or with 0 for whichever window is asked about.
// After SetFullscreen("screen-1", true, 7) handle 7 is fullscreen there and 8 is not; with 0 both
// are. Handle 0 itself never is.
Result<bool> MemoryDesktop::IsFullscreenOn(NativeHandle w, const Screen& s) {
  MutexLock l(mu_);
  if (!fullscreen_error_.empty()) return Error(fullscreen_error_);
  auto it = fullscreen_.find(s.id);
  return w != 0 && it != fullscreen_.end() && (it->second == 0 || it->second == w);
}

void MemoryDesktop::AddForeignWindow(NativeHandle w, std::int64_t pid, bool visible) {
  MutexLock l(mu_);
  foreign_[w] = {pid, visible};
}

void MemoryDesktop::RemoveWindow(NativeHandle w) {
  MutexLock l(mu_);
  foreign_.erase(w);
  // No window is in front afterwards, and the watchers are not told.
  if (foreground_ == w) foreground_ = 0;
}

// Does nothing if w is already in front. Otherwise the single callback and the fullscreen watchers
// run first on the calling thread, then the foreground watchers go to the UI thread, perhaps after
// this call has returned.
void MemoryDesktop::SetForeground(NativeHandle w) {
  std::function<void(NativeHandle)> cb;
  std::vector<std::function<void(NativeHandle)>> watchers;
  {
    MutexLock l(mu_);
    if (foreground_ == w) return;
    foreground_ = w;
    cb = on_foreground_;
    watchers = foreground_watchers_;
  }
  if (cb) cb(w);
  FullscreenMayHaveChanged();
  if (watchers.empty()) return;
  OnUi([watchers, w] {
    for (auto& f : watchers) f(w);
  });
}

void MemoryDesktop::SetPointer(Point p, bool reported) {
  std::vector<std::function<void()>> watchers;
  {
    MutexLock l(mu_);
    const bool moved = pointer_ != p;
    pointer_ = p;
    pointer_error_.clear();
    // With reported false the pointer moves silently, so only a caller that polls PointerPosition
    // notices. Setting the same point again tells nobody.
    if (moved && reported) watchers = motion_watchers_;
  }
  for (auto& w : watchers) w();
}
void MemoryDesktop::ReportPointerMotion(bool on) {
  MutexLock l(mu_);
  reports_motion_ = on;
}
Status MemoryDesktop::WatchPointerMotion(std::function<void()> listener) {
  MutexLock l(mu_);
  if (!reports_motion_) return Error("这个桌面报告不了指针的移动");
  motion_watchers_.push_back(std::move(listener));
  return Ok();
}
void MemoryDesktop::FailPointer(std::string error) {
  MutexLock l(mu_);
  pointer_error_ = std::move(error);
}
void MemoryDesktop::SetIdle(Duration d) {
  MutexLock l(mu_);
  idle_ = d;
  idle_error_.clear();
}
void MemoryDesktop::FailIdle(std::string error) {
  MutexLock l(mu_);
  idle_error_ = std::move(error);
}
void MemoryDesktop::SetFullscreen(const std::string& id, bool on, NativeHandle window) {
  {
    MutexLock l(mu_);
    if (on) {
      fullscreen_[id] = window;
    } else {
      fullscreen_.erase(id);
    }
    fullscreen_error_.clear();
  }
  FullscreenMayHaveChanged();
}
void MemoryDesktop::FailFullscreen(std::string error) {
  {
    MutexLock l(mu_);
    fullscreen_error_ = std::move(error);
  }
  FullscreenMayHaveChanged();
}
int MemoryDesktop::PointerReads() {
  MutexLock l(mu_);
  return pointer_reads_;
}
std::vector<std::pair<NativeHandle, Point>> MemoryDesktop::Moves() {
  MutexLock l(mu_);
  return moves_;
}
void MemoryDesktop::OnForegroundChange(std::function<void(NativeHandle)> f) {
  MutexLock l(mu_);
  on_foreground_ = std::move(f);
}
// The function may be called from any thread that asks about visibility, so it must not wait for
// the UI thread.
void MemoryDesktop::RegisterOwn(NativeHandle w, std::function<bool()> visible) {
  MutexLock l(mu_);
  own_[w] = std::move(visible);
}
void MemoryDesktop::UnregisterOwn(NativeHandle w) {
  MutexLock l(mu_);
  own_.erase(w);
  if (foreground_ == w) foreground_ = 0;
}

// ---------------------------------------------------------------- store

static std::string StoreKey(std::string_view place, std::string_view key) {
  // The line break keeps pairs apart: place "ab" with key "c" and place "a" with key "bc" would
  // otherwise share one entry. It relies on places holding no line break.
  std::string k(place);
  k += '\n';
  k += key;
  return k;
}

Result<std::optional<std::string>> MemoryStore::Get(std::string_view place, std::string_view key) {
  MutexLock l(mu_);
  if (!error_.empty()) return Error(error_);
  auto it = values_.find(StoreKey(place, key));
  // A missing key is a success with no value, distinct from a stored empty string.
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
Status MemoryStore::Set(std::string_view place, std::string_view key, std::string_view value) {
  MutexLock l(mu_);
  if (!error_.empty()) return Error(error_);
  values_[StoreKey(place, key)] = std::string(value);
  return Ok();
}
Status MemoryStore::Delete(std::string_view place, std::string_view key) {
  MutexLock l(mu_);
  if (!error_.empty()) return Error(error_);
  // Deleting a key that is not there succeeds as well.
  values_.erase(StoreKey(place, key));
  return Ok();
}
void MemoryStore::FailWith(std::string error) {
  MutexLock l(mu_);
  error_ = std::move(error);
}

// ---------------------------------------------------------------- application

MemoryApplication::MemoryApplication(AppOptions opts, Executor& tasks)
    : opts_(std::move(opts)),
      tasks_(tasks),
      services_(
          tasks, [this](Task t) { (void)RunOnUiAndWait(std::move(t)); }, [this] { Quit(); }) {
  // Desktop callbacks are queued without waiting, unlike those of services_, whose runner blocks
  // until the task is done.
  desktop_.SetUiRunner([this](Task t) { OnUi(std::move(t)); });
  MutexLock l(mu_);
  screens_.push_back(MakeScreen("screen-1", 0, 0, 1920, 1080, 1.0, true));
}

MemoryApplication::~MemoryApplication() {
  // The runner captures this, so it is taken back before the members are destroyed.
  desktop_.SetUiRunner(nullptr);
}

// Takes physical pixels and derives the logical rectangles; the taskbar is cut from the bottom. A
// 3000 by 2000 screen at scale 2 with a taskbar of 80 has a physical work area of 3000 by 1920 and
// a logical one of 1500 by 960.
Screen MemoryApplication::MakeScreen(std::string id, std::int64_t x, std::int64_t y, std::int64_t w,
                                     std::int64_t h, double scale, bool primary,
                                     std::int64_t taskbar) {
  Screen s;
  s.id = std::move(id);
  s.scale = scale;
  s.physical_bounds = {x, y, w, h};
  s.physical_work_area = {x, y, w, h - taskbar};
  s.bounds = ToLogical(s.physical_bounds, scale);
  s.work_area = ToLogical(s.physical_work_area, scale);
  s.is_primary = primary;
  return s;
}

// Runs the task at once on the UI thread or when no loop turns, and queues it without waiting
// otherwise.
void MemoryApplication::OnUi(Task t) {
  {
    MutexLock l(mu_);
    if (running_ && ui_thread_ != std::this_thread::get_id()) {
      ui_queue_.push_back(std::move(t));
      // A moved-from task may still test as set, so it is cleared by hand; the test below relies
      // on that.
      t = nullptr;
    }
  }
  if (t) {
    t();
  } else {
    cv_.NotifyAll();
  }
}

// Turns the calling thread into the UI thread until Quit. Started callbacks come first, then
// queued tasks; at the end come shutdown callbacks, the closing of the windows and a last drain.
Status MemoryApplication::Run() {
  std::vector<Task> started;
  {
    MutexLock l(mu_);
    running_ = true;
    // A Quit from before this point does not end the new loop.
    quit_ = false;
    ui_thread_ = std::this_thread::get_id();
    started = on_started_;
  }
  RunCallbacks(started);
  for (;;) {
    Task t;
    {
      MutexLock l(mu_);
      cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return quit_ || !ui_queue_.empty(); });
      // Quit alone does not end the loop: tasks already queued are run first.
      if (ui_queue_.empty()) break;
      t = std::move(ui_queue_.front());
      ui_queue_.pop_front();
    }
    t();
  }
  std::vector<Task> shutdown;
  std::vector<std::shared_ptr<MemoryWindow>> windows;
  {
    MutexLock l(mu_);
    shutting_down_ = true;
    shutdown = on_shutdown_;
    // A copy, because Forget removes entries from windows_ during the loop below, and because it
    // keeps each window alive until then.
    windows = windows_;
  }
  RunCallbacks(shutdown);
  // At shutdown every close goes through: hooks run but may not cancel it.
  for (auto& w : windows) {
    w->events_.Raise(WindowEvent::Closing, true);
    {
      MutexLock l(w->mu_);
      w->closed_ = true;
      w->visible_ = false;
    }
    Forget(w.get());
  }
  {
    MutexLock l(mu_);
    // Has to come before DrainUi, which returns at once while the loop counts as running.
    running_ = false;
  }
  // Whatever was queued while the loop ended still runs, so no caller waits for a
  // loop that no longer turns; from now on UI calls run at once on their callers.
  DrainUi();
  return Ok();
}

// Only sets the flag and wakes the loop; the shutdown work happens on the thread inside Run.
void MemoryApplication::Quit() {
  {
    MutexLock l(mu_);
    quit_ = true;
  }
  cv_.NotifyAll();
}

bool MemoryApplication::IsShuttingDown() {
  MutexLock l(mu_);
  return shutting_down_ || quit_;
}

bool MemoryApplication::IsRunning() {
  MutexLock l(mu_);
  return running_;
}

void MemoryApplication::OnStarted(Task t) {
  MutexLock l(mu_);
  on_started_.push_back(std::move(t));
}
void MemoryApplication::OnSuspend(Task t) {
  MutexLock l(mu_);
  on_suspend_.push_back(std::move(t));
}
void MemoryApplication::OnResume(Task t) {
  MutexLock l(mu_);
  on_resume_.push_back(std::move(t));
}
void MemoryApplication::OnShutdown(Task t) {
  MutexLock l(mu_);
  on_shutdown_.push_back(std::move(t));
}

// Callers pass a copy and hold no lock, so a callback may register another, which then waits for
// the next round.
void MemoryApplication::RunCallbacks(std::vector<Task>& list) {
  for (auto& t : list) t();
}

// The caller must hold no lock that t needs. The queued task refers to locals of this call, which
// stay valid because the call does not return before done is set.
Status MemoryApplication::RunOnUiAndWait(Task t) {
  Mutex done_mu;
  CondVar done_cv;
  bool done = false;
  bool here = true;
  {
    // Deciding and queueing under one lock: a loop that ends meanwhile still runs
    // what was queued before it stopped (Run drains the queue last).
    MutexLock l(mu_);
    if (running_ && ui_thread_ != std::this_thread::get_id()) {
      here = false;
      ui_queue_.push_back([&] {
        t();
        // Held through the notification, so the waiter cannot wake, return and destroy done_cv
        // while NotifyAll is still using it.
        MutexLock dl(done_mu);
        done = true;
        done_cv.NotifyAll();
      });
    }
  }
  if (here) {
    t();
    return Ok();
  }
  cv_.NotifyAll();
  MutexLock l(done_mu);
  done_cv.Wait(done_mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return done; });
  return Ok();
}

// Unlike OnUi, queues even from the UI thread or with no loop running; the task then waits for Run
// or DrainUi.
void MemoryApplication::PostToUi(Task t) {
  {
    MutexLock l(mu_);
    ui_queue_.push_back(std::move(t));
  }
  cv_.NotifyAll();
}

// Runs queued tasks on the caller, including those they add, and returns how many ran. It leaves
// the queue to the loop while one is running.
size_t MemoryApplication::DrainUi() {
  size_t n = 0;
  for (;;) {
    Task t;
    {
      MutexLock l(mu_);
      if (running_ || ui_queue_.empty()) return n;
      t = std::move(ui_queue_.front());
      ui_queue_.pop_front();
    }
    t();
    ++n;
  }
}

std::vector<Screen> MemoryApplication::Screens() {
  MutexLock l(mu_);
  return screens_;
}

std::optional<Screen> MemoryApplication::PrimaryScreen() {
  MutexLock l(mu_);
  for (auto& s : screens_)
    if (s.is_primary) return s;
  return std::nullopt;
}

std::optional<Screen> MemoryApplication::ScreenById(std::string_view id) {
  MutexLock l(mu_);
  for (auto& s : screens_)
    if (s.id == id) return s;
  return std::nullopt;
}

void MemoryApplication::SetScreens(std::vector<Screen> screens, bool report) {
  {
    MutexLock l(mu_);
    screens_ = std::move(screens);
  }
  // Without the report the screens change but the application gets no event. The lock is already
  // released, since OnUi takes it.
  if (report) RaiseNative({NativeEvent::Kind::DisplayChanged, 0, false, false});
}

void MemoryApplication::RaiseNative(const NativeEvent& e) {
  if (!opts_.on_native_event) return;
  OnUi([this, e] { opts_.on_native_event(e); });
}

void MemoryApplication::Suspend() {
  OnUi([this] {
    std::vector<Task> list;
    {
      MutexLock l(mu_);
      // Read when the task runs, so callbacks registered after Suspend was called but before then
      // are included.
      list = on_suspend_;
    }
    RunCallbacks(list);
  });
}

void MemoryApplication::Resume() {
  OnUi([this] {
    std::vector<Task> list;
    {
      MutexLock l(mu_);
      list = on_resume_;
    }
    RunCallbacks(list);
  });
}

void MemoryApplication::SecondInstance(std::vector<std::string> args, std::string cwd) {
  if (!opts_.on_second_instance) return;
  // Goes to the task executor, not the UI thread, and the caller does not wait.
  tasks_.Post([f = opts_.on_second_instance, a = std::move(args), c = std::move(cwd)]() mutable {
    f(std::move(a), std::move(c));
  });
}

// Names must be unique among the windows still listed; once a window closes and Forget removes it,
// its name is free again.
Result<std::shared_ptr<Window>> MemoryApplication::CreateWindow(const WindowOptions& opts) {
  std::shared_ptr<MemoryWindow> w;
  {
    MutexLock l(mu_);
    if (!create_error_.empty()) return Error(create_error_);
    if (opts.name.empty()) return Error("建窗口失败：没有窗口名");
    for (const auto& x : windows_) {
      if (x->name() == opts.name) return Error("建窗口失败：窗口名已被占用 " + opts.name);
    }
    // Built under mu_, so the window's constructor must not call back into the application.
    w = std::make_shared<MemoryWindow>(*this, opts, next_handle_++);
    windows_.push_back(w);
  }
  // A weak reference, so the desktop's entry does not keep a closed window alive; one that is gone
  // reads as not visible.
  std::weak_ptr<MemoryWindow> weak = w;
  // Read straight from the window, as a desktop reads it from the display: never a
  // wait for the UI thread.
  desktop_.RegisterOwn(w->Handle(), [weak] {
    auto s = weak.lock();
    if (!s) return false;
    MutexLock l(s->mu_);
    return s->visible_;
  });
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> MemoryApplication::FindWindow(std::string_view name) {
  return Get(name);
}

std::shared_ptr<MemoryWindow> MemoryApplication::Get(std::string_view name) {
  MutexLock l(mu_);
  for (auto& w : windows_)
    if (w->name() == name) return w;
  return nullptr;
}

// Only records the address for OpenedUrls.
Status MemoryApplication::OpenInBrowser(std::string_view url) {
  MutexLock l(mu_);
  opened_.emplace_back(url);
  return Ok();
}

std::vector<std::string> MemoryApplication::OpenedUrls() {
  MutexLock l(mu_);
  return opened_;
}

void MemoryApplication::FailCreateWindow(std::string error) {
  MutexLock l(mu_);
  create_error_ = std::move(error);
}

// The handler runs on the UI thread while the caller waits, which is why it can fill r by
// reference. With no handler every path answers 404.
AssetResponse MemoryApplication::FetchAsset(std::string method, std::string path,
                                            std::string query) {
  if (!opts_.assets) return {404, {}, ""};
  AssetResponse r;
  AssetRequest req{std::move(method), std::move(path), std::move(query)};
  (void)RunOnUiAndWait([&] { r = opts_.assets(req); });
  return r;
}

void MemoryApplication::Deliver(std::shared_ptr<MemoryWindow> w, std::string message,
                                std::optional<OriginInfo> o) {
  if (!opts_.on_message) return;
  // The task keeps the window alive until the handler has run, even if it closes meanwhile. It
  // also uses this, so the application must outlive it.
  tasks_.Post([this, w = std::move(w), m = std::move(message), o = std::move(o)]() mutable {
    opts_.on_message(w, std::move(m), std::move(o));
  });
}

// The desktop entry goes first, outside mu_. Both callers hold a reference of their own, Close
// through its UI task and Run through its copy, so the erase does not destroy the window under the
// lock.
void MemoryApplication::Forget(MemoryWindow* w) {
  desktop_.UnregisterOwn(w->Handle());
  MutexLock l(mu_);
  std::erase_if(windows_, [w](const std::shared_ptr<MemoryWindow>& x) { return x.get() == w; });
}

}  // namespace cvl::host::memory
