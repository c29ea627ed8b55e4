/*
 * Takes one popup through its life: created once while hidden, placed and shown on request, hidden
 * again, dragged by the user, reloaded after a sign-out. Preload has to succeed first, because
 * Summon, Hide and the window-event handlers find their window through window_ and handle_ and
 * give up without them. Summon fixes anchor_ and ref_, and place turns these with size_ into
 * screen bounds; a drag rewrites both to where the user let go. This state is guarded by mu_,
 * which is held for short copies and released before the window is shown, hidden or moved and
 * before events are emitted.
 */
#include "windows/quick_window.h"

#include "base/json/write.h"
#include "placement/placement.h"
#include "placement/quick.h"
#include "system/pointer.h"
#include "windows/frame.h"
#include "windows/popup_protocol.h"

namespace cvl::windows {

// The constructor is private, so make_shared cannot reach it. Shared ownership is required: the
// closing hook and the posted move task use weak_from_this().
std::shared_ptr<QuickWindow> QuickWindow::New(QuickWindowDeps deps) {
  return std::shared_ptr<QuickWindow>(new QuickWindow(std::move(deps)));
}

QuickWindow::QuickWindow(QuickWindowDeps deps)
    : deps_(std::move(deps)),
      app_(*deps_.app),
      bridge_(*deps_.bridge),
      store_(*deps_.store),
      focus_(*deps_.focus),
      log_(*deps_.log) {
  MutexLock l(mu_);
  size_ = deps_.size;
}

std::shared_ptr<host::Window> QuickWindow::window() {
  MutexLock l(mu_);
  return window_;
}

host::NativeHandle QuickWindow::handle() {
  MutexLock l(mu_);
  return handle_;
}

void QuickWindow::Preload() {
  // A creation that fails returns normally, so the once flag counts as used and later calls do not
  // try again. window_ then stays null, and Summon only logs a warning.
  std::call_once(preload_, [this] {
    Size size;
    {
      MutexLock l(mu_);
      size = size_;
    }
    host::WindowOptions o;
    o.name = "quick";
    o.title = std::string(kQuickTitle);
    o.width = size.width;
    o.height = size.height;
    o.url = deps_.startOrigin + std::string(kQuickPath);
    o.frameless = true;
    o.resizable = false;
    o.transparent = true;
    o.hidden = true;
    o.no_frameless_decorations = true;
    o.skip_taskbar = true;
    o.default_context_menu = false;
    o.always_on_top = false;
    o.drag_regions = true;
    o.permissions = host::DenyAllPermissions();
    auto made = app_.CreateWindow(o);
    if (!made.ok()) {
      log_.Error("快捷框没建起来", {{"error", made.error()}});
      return;
    }
    std::shared_ptr<host::Window> w = std::move(*made);
    // Done before window_ is published below, so a Summon that finds the window can already
    // compare its handle with lastWorkOrQuick().
    focus_.setQuickHandle(w->Handle());
    // This object owns the window and the window keeps the hook; a strong pointer here would keep
    // both alive for good.
    std::weak_ptr<QuickWindow> weak = weak_from_this();
    w->HookEvent(host::WindowEvent::Closing, keepOpen(app_, [weak] {
                   if (auto self = weak.lock()) self->Collapse();
                 }));
    MutexLock l(mu_);
    window_ = w;
    handle_ = w->Handle();
  });
}

// The returned name can differ from the one asked for: "ball" with a remembered place comes back
// as "last", and that name goes on to both placement and the page's event. A cursor anchor is an
// empty rectangle at the pointer, so a pointer at 800,500 gives {800, 500, 0, 0}.
std::pair<std::string, Rect> QuickWindow::anchorRef(std::string_view anchor) {
  Size size;
  {
    MutexLock l(mu_);
    size = size_;
  }
  const auto screens = placement::currentScreens(app_);
  if (auto r = placement::RememberedQuickRect(store_.Snapshot().quick_position, size, screens)) {
    return {"last", *r};
  }
  if (anchor == "ball" && deps_.ballRect) return {"ball", deps_.ballRect()};
  if (anchor == "cursor") {
    Point p = system::ReadPointer(app_.desktop()).value_or(Point{});
    return {"cursor", Rect{p.x, p.y, 0, 0}};
  }
  // "last" without a stored place, or a ball that is not there: where it was last.
  return {"last", Bounds()};
}

void QuickWindow::place(host::Window& window) {
  std::string anchor;
  Rect ref;
  Size size;
  {
    MutexLock l(mu_);
    anchor = anchor_;
    ref = ref_;
    size = size_;
  }
  const auto screens = placement::currentScreens(app_);
  // Without a screen there is nowhere to place it: it stays where it was.
  if (screens.empty()) return;
  auto r = placement::QuickRect(anchor, ref, size, screens);
  if (!r.ok()) {
    log_.Error("快捷框摆不下", {{"anchor", anchor}, {"error", r.error()}});
    return;
  }
  // rect_ is updated only once bounds have been applied. After a failed layout Bounds() still
  // tells the earlier place.
  window.SetPhysicalBounds(*r);
  MutexLock l(mu_);
  rect_ = *r;
}

void QuickWindow::summonEvent(std::string_view anchor, std::string_view reason) {
  std::shared_ptr<host::Window> w = window();
  if (!w) return;
  json::Writer body;
  body.BeginObject().Key("anchor").String(anchor);
  if (!reason.empty()) body.Key("reason").String(reason);
  body.EndObject();
  bridge_.Emit(w, "quick.summon", bridge::protocol::Body::From(body));
}

// A hidden window is placed, shown, focused and told of the summon. A visible one that is not in
// front only gets the focus, where it stands and without an event. One in front is hidden.
void QuickWindow::Summon(std::string_view anchor, std::string_view reason,
                         std::uint64_t user_time) {
  std::shared_ptr<host::Window> w = window();
  if (!w) {
    log_.Warn("快捷框还没预载就被唤起", {{"anchor", anchor}});
    return;
  }
  if (w->IsVisible()) {
    // A press on the ball takes the foreground from the quick-entry window, so for
    // the ball it counts as in front when it was the last window the user worked in.
    bool front =
        focus_.isForeground(*w) || (anchor == "ball" && focus_.lastWorkOrQuick() == w->Handle());
    if (!front) {
      // Read before FocusForInput, after which the foreground would be this window itself. Hide
      // later hands the foreground back to previous_.
      host::NativeHandle previous = focus_.foregroundBefore();
      {
        MutexLock l(mu_);
        previous_ = previous;
      }
      w->FocusForInput(user_time);
      return;
    }
    Hide(true);
    return;
  }
  host::NativeHandle previous = focus_.foregroundBefore();
  auto [effective, ref] = anchorRef(anchor);
  {
    MutexLock l(mu_);
    previous_ = previous;
    anchor_ = effective;
    ref_ = ref;
  }
  // Placed while still hidden, so that it does not appear at its former place and then jump.
  place(*w);
  w->Show();
  w->FocusForInput(user_time);
  summonEvent(effective, reason);
}

// Hiding a hidden window does nothing, so a repeated call emits no second "quiet". The held flag
// is read before the hide, and a held window emits none at all.
void QuickWindow::Hide(bool shouldReturn) {
  std::shared_ptr<host::Window> w = window();
  if (!w || !w->IsVisible()) return;
  host::NativeHandle previous;
  bool held;
  {
    MutexLock l(mu_);
    previous = previous_;
    held = isHeld_;
  }
  focus_.hideReturningFocus(*w, previous, shouldReturn);
  if (!held) bridge_.Emit(w, "quiet", bridge::protocol::Body::Null());
}

void QuickWindow::SetHeld(bool held) {
  MutexLock l(mu_);
  isHeld_ = held;
}

bool QuickWindow::IsHeld() {
  MutexLock l(mu_);
  return isHeld_;
}

void QuickWindow::Resize(Size size, std::optional<bridge::protocol::Hit> card) {
  std::shared_ptr<host::Window> w;
  bool newCard = false;
  {
    MutexLock l(mu_);
    size_ = size;
    w = window_;
    // The comparison below dereferences both cards only when both are present: if just one is, the
    // first half of the condition has already decided.
    auto same = [](const bridge::protocol::Hit& a, const bridge::protocol::Hit& b) {
      return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.r == b.r;
    };
    // Each report tells the whole page: one without a card draws all of the window.
    newCard = card.has_value() != card_.has_value() || (card && !same(*card, *card_));
    card_ = card;
  }
  if (w && newCard) {
    // Without a compositing manager the page's transparent surroundings would be
    // black: the window then shows only the card.
    w->SetClipRegion(card ? host::InputRegion(PanelShapes(card->x, card->y, card->width,
                                                          card->height, card->r))
                          : std::nullopt);
  }
  // A hidden window needs no move now: the next Summon places it with the stored size_.
  if (w && w->IsVisible()) place(*w);
}

Rect QuickWindow::Bounds() {
  MutexLock l(mu_);
  return rect_;
}

void QuickWindow::ShowHeld() {
  std::shared_ptr<host::Window> w = window();
  if (!w) return;
  // Summon would hide a window that is already in front, so a visible one is focused and sent the
  // event directly.
  if (w->IsVisible()) {
    w->Focus();
    summonEvent("last", "update");
    return;
  }
  Summon("last", "update");
}

// Calls the window's own Hide, not this class's, so the foreground is not handed back and no
// "quiet" is emitted. It waits for the hide before loading the start page again, and drops the
// held flag because the reload discards the page's input.
void QuickWindow::ReloadSignedOut() {
  std::shared_ptr<host::Window> w = window();
  if (!w) return;
  (void)app_.RunOnUiAndWait([w] { w->Hide(); });
  {
    MutexLock l(mu_);
    isHeld_ = false;
  }
  w->SetUrl(deps_.startOrigin + std::string(kQuickPath));
}

bool QuickWindow::OnMoveLoop(host::NativeHandle h, bool entering) {
  std::shared_ptr<host::Window> w;
  {
    MutexLock l(mu_);
    // handle_ is 0 until Preload succeeds, so without the test for 0 a zero handle would match and
    // lead to a null window.
    if (h == 0 || h != handle_) return false;
    w = window_;
  }
  if (entering) {
    // On the UI thread (window messages arrive there) the read is immediate.
    Rect start = w->PhysicalBounds();
    MutexLock l(mu_);
    moveStart_ = start;
    return true;
  }
  // Taken and cleared together, so an end without a recorded start passes nullopt and the check
  // falls back to rect_.
  std::optional<Rect> before;
  {
    MutexLock l(mu_);
    before = moveStart_;
    moveStart_.reset();
  }
  std::weak_ptr<QuickWindow> weak = weak_from_this();
  deps_.tasks->Post([weak, w, before] {
    if (auto self = weak.lock()) self->rememberAfterMove(w, before);
  });
  return true;
}

void QuickWindow::rememberAfterMove(std::shared_ptr<host::Window> window,
                                    std::optional<Rect> before) {
  Rect bounds = window->PhysicalBounds();
  {
    MutexLock l(mu_);
    // A press on the drag area without a move ends a move loop too: the window is
    // where it was, and the user put it nowhere.
    if (bounds == before.value_or(rect_)) return;
    // From here a Resize lays the window out from where the user dropped it, no longer from the
    // ball or the pointer. This holds even if the position cannot be saved below.
    anchor_ = "last";
    ref_ = bounds;
    rect_ = bounds;
  }
  const auto screens = placement::currentScreens(app_);
  if (!screens.empty()) {
    settings::QuickPosition position = placement::QuickPositionOf(bounds, screens);
    Status saved =
        store_.Change([&position](settings::Settings& s) { s.quick_position = position; });
    if (!saved.ok()) {
      log_.Warn("没记下快捷框的新位置，下次唤起仍照原来的摆法", {{"error", saved.error()}});
    }
  }
  window->Focus();
}

bool QuickWindow::OnActivate(host::NativeHandle h, bool active) {
  {
    MutexLock l(mu_);
    if (h == 0 || h != handle_) return false;
  }
  // Called without mu_, so the callback may use this object's locking methods.
  if (deps_.onFront) deps_.onFront(active);
  return true;
}

}  // namespace cvl::windows
