#include "windows/tip_window.h"

#include "placement/placement.h"
#include "placement/tip.h"
#include "system/pointer.h"
#include "windows/main_window.h"

namespace cvl::windows {

host::WindowOptions TipWindowOptions() {
  host::WindowOptions o = PopupWindowOptions("tip", "提示", 320, 120, "/tip.html");
  // A notice, never a place for the keyboard.
  o.accept_focus = false;
  o.type_hint = host::WindowTypeHint::Notification;
  return o;
}

TipWindow::TipWindow(PopupDeps deps, std::shared_ptr<host::Window> window)
    : deps_(deps),
      window_(std::move(window)),
      source_(ShellPageSourceFor("/tip.html", "提示窗口收到不是提示页发的消息，已丢弃",
                                 "提示页的消息解不开")),
      page_(ShellPageConfig{
                window_, std::string(kTipReceiver), deps.log,
                /*clear_on_close=*/true,
                [focus = deps.focus](host::Window& w) { focus->showWithoutActivating(w); },
                [focus = deps.focus](host::Window& w, host::NativeHandle previous,
                                     bool shouldReturn) {
                  focus->hideReturningFocus(w, previous, shouldReturn);
                }},
            [](const Page::State& s, const Page::Showing& showing) {
              json::Writer w;
              w.BeginObject()
                  .Key("type")
                  .String("render")
                  .Key("seq")
                  .Int(showing.seq)
                  .Key("theme")
                  .String(s.theme)
                  .Key("title")
                  .String(showing.content.title)
                  .Key("body")
                  .String(showing.content.body)
                  .EndObject();
              return EncodeMessage(w);
            }),
      expiry_(*deps.clock) {}

Result<std::shared_ptr<TipWindow>> TipWindow::New(PopupDeps deps) {
  deps.focus->trackForeground();
  host::WindowOptions options = TipWindowOptions();
  options.hold_page = deps.hold != nullptr;
  auto created = deps.app->CreateWindow(options);
  if (!created.ok()) return created.error().Wrap("建提示窗口");
  std::shared_ptr<TipWindow> self(new TipWindow(deps, *created));
  std::weak_ptr<TipWindow> weak = self;
  self->window_->HookEvent(host::WindowEvent::Closing,
                           keepOpen(*deps.app, [weak, tasks = deps.tasks] {
                             tasks->Post([weak] {
                               if (auto s = weak.lock()) s->closeCurrent();
                             });
                           }));
  LoadWhenReleased(deps.hold, self->window_);
  return self;
}

void TipWindow::Show(std::string_view title, std::string_view body) {
  // Where the user is looking; an unreadable pointer counts as the origin, whose
  // nearest screen is then the one the tip goes to.
  const Point at = system::ReadPointer(deps_.app->desktop()).value_or(Point{0, 0});
  const host::NativeHandle previous = deps_.focus->foregroundBefore();
  std::optional<EncodedMessage> render;
  page_.With([&](Page::State& s) {
    std::optional<Page::Showing> old = std::move(s.current);
    Page::Showing& next =
        Page::Start(s, at, previous, Content{std::string(title), std::string(body)});
    if (old) {
      // Replaced in place: the window stays up and where it is until the new card
      // has been measured.
      next.is_shown = old->is_shown;
      next.bounds = old->bounds;
    }
    render = page_.RenderIfReady(s);
  });
  page_.Send(render);
}

void TipWindow::SetTheme(std::string_view theme) {
  page_.With([&](Page::State& s) { s.theme.assign(theme); });
}

void TipWindow::Receive(std::string_view message, const std::optional<host::OriginInfo>& origin) {
  auto m = acceptShellPageMessage<TipPageMessage>(message, origin, source_, *deps_.log);
  if (!m) return;
  if (m->type == "ready") {
    // A reloaded page has lost the tip it showed: the tip is gone, and so is its time.
    if (page_.OnPageReady()) {
      page_.With([&](Page::State& s) {
        if (!s.current) expiry_.Stop();
      });
    }
  } else if (m->type == "measured") {
    onMeasured(m->seq, m->width, m->height);
  } else if (m->type == "placed") {
    onPlaced(m->seq);
  } else if (m->type == "close") {
    closeSeq(m->seq, true);
  }
}

void TipWindow::onMeasured(std::int64_t seq, std::int64_t width, std::int64_t height) {
  page_.OnMeasured(seq, [&](const Page::Showing& showing) -> std::optional<PopupPlacement> {
    const auto screens = placement::currentScreens(*deps_.app);
    if (screens.empty()) return std::nullopt;
    const auto c =
        placement::TipRect(showing.at, measuredLength(width), measuredLength(height), screens);
    return PopupPlacement{
        c.window,
        {{"x", c.offset.x}, {"y", c.offset.y}},
        PanelShapes(static_cast<double>(c.offset.x), static_cast<double>(c.offset.y),
                    static_cast<double>(measuredLength(width)),
                    static_cast<double>(measuredLength(height)))};
  });
}

void TipWindow::onPlaced(std::int64_t seq) {
  auto placed = page_.OnPlaced(seq);
  if (!placed) return;
  expireLater(seq, placed->showing.content.body.empty() ? kTipLifetime : kTipLifetimeWithBody);
}

void TipWindow::expireLater(std::int64_t seq, Duration delay) {
  std::weak_ptr<TipWindow> weak = weak_from_this();
  // Armed under the page's lock, so a close that ends this tip meanwhile cannot be
  // overtaken by a timer for it.
  page_.With([&](Page::State& s) {
    if (!s.current || s.current->seq != seq) return;
    expiry_.Start(delay, [weak, seq] {
      if (auto self = weak.lock()) self->onExpire(seq);
    });
  });
}

void TipWindow::onExpire(std::int64_t seq) {
  std::optional<Rect> bounds = page_.With([&](Page::State& s) -> std::optional<Rect> {
    if (!s.current || s.current->seq != seq) return std::nullopt;
    return s.current->bounds;
  });
  if (!bounds) return;
  // The whole window counts, its transparent margin too: a pointer on the way to the
  // card keeps it.
  const auto pointer = system::ReadPointer(deps_.app->desktop());
  if (!pointer || !bounds->Contains(*pointer)) {
    closeSeq(seq, false);
    return;
  }
  expireLater(seq, kTipRecheck);
}

void TipWindow::closeSeq(std::int64_t seq, bool shouldReturn) {
  if (!page_.CloseSeq(seq, shouldReturn)) return;
  // Nothing left to time: a hidden tip window keeps no timer. A newer tip that came
  // up meanwhile keeps its own.
  page_.With([&](Page::State& s) {
    if (!s.current) expiry_.Stop();
  });
}

void TipWindow::closeCurrent() {
  std::optional<std::int64_t> seq = page_.With([](Page::State& s) -> std::optional<std::int64_t> {
    if (!s.current) return std::nullopt;
    return s.current->seq;
  });
  if (seq) closeSeq(*seq, true);
}

}  // namespace cvl::windows
