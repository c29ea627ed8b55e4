#include "windows/menu_window.h"

#include <algorithm>

#include "placement/menu.h"
#include "placement/placement.h"
#include "windows/main_window.h"

namespace cvl::windows {

host::WindowOptions MenuWindowOptions() {
  host::WindowOptions o = PopupWindowOptions("menu", "菜单", 240, 320, "/menu.html");
  // A menu takes the keyboard while it is up, and a press anywhere else must close
  // it even when no user time came with the request that opened it (the tray's).
  o.type_hint = host::WindowTypeHint::PopupMenu;
  o.grab_while_shown = true;
  return o;
}

namespace {

EncodedMessage clearMessage(std::int64_t seq) {
  json::Writer w;
  w.BeginObject().Key("type").String("clear").Key("seq").Int(seq).EndObject();
  return EncodeMessage(w);
}

}  // namespace

MenuWindow::MenuWindow(PopupDeps deps, std::shared_ptr<host::Window> window, MenuShown onShown)
    : deps_(deps),
      window_(std::move(window)),
      onShown_(std::move(onShown)),
      source_(ShellPageSourceFor("/menu.html", "菜单窗口收到不是菜单页发的消息，已丢弃",
                                 "菜单页的消息解不开")),
      // The page clears itself when the user dismisses it; the next "render"
      // replaces whatever it still shows.
      page_(ShellPageConfig{window_, std::string(kMenuReceiver), deps.log,
                            /*clear_on_close=*/false,
                            [](host::Window& w) {
                              w.Show();
                              w.Focus();
                            },
                            [focus = deps.focus](host::Window& w, host::NativeHandle previous,
                                                 bool shouldReturn) {
                              focus->hideReturningFocus(w, previous, shouldReturn);
                            }},
            [](const Page::State&, const Page::Showing& showing) {
              json::Writer w;
              w.BeginObject()
                  .Key("type")
                  .String("render")
                  .Key("seq")
                  .Int(showing.seq)
                  .Key("theme")
                  .String(showing.content.theme)
                  .Key("items");
              WriteMenuItemViews(w, showing.content.items);
              w.EndObject();
              return EncodeMessage(w);
            }) {}

Result<std::shared_ptr<MenuWindow>> MenuWindow::New(PopupDeps deps, MenuShown onShown) {
  deps.focus->trackForeground();
  host::WindowOptions options = MenuWindowOptions();
  options.hold_page = deps.hold != nullptr;
  auto created = deps.app->CreateWindow(options);
  if (!created.ok()) return created.error().Wrap("建菜单窗口");
  std::shared_ptr<MenuWindow> self(new MenuWindow(deps, *created, std::move(onShown)));
  std::weak_ptr<MenuWindow> weak = self;
  self->window_->HookEvent(host::WindowEvent::Closing,
                           keepOpen(*deps.app, [weak, tasks = deps.tasks] {
                             tasks->Post([weak] {
                               if (auto s = weak.lock()) s->closeCurrent();
                             });
                           }));
  self->window_->OnEvent(host::WindowEvent::Deactivated, [weak] {
    if (auto s = weak.lock()) s->onDeactivate();
  });
  // A menu asked for before its page said "ready" waits; the log then says where the
  // page's load stands.
  self->window_->OnPageLoad([weak](const host::PageLoad& load) {
    auto s = weak.lock();
    if (!s) return;
    if (load.kind == host::PageLoad::Kind::Committed) {
      s->notePageLoad("已载入 " + load.url);
    } else {
      s->notePageLoad("没载入 " + load.url + "：" + load.error);
    }
  });
  LoadWhenReleased(deps.hold, self->window_, [weak] {
    if (auto s = weak.lock()) s->notePageLoad("开始载入", /*onlyFirst=*/true);
  });
  return self;
}

void MenuWindow::notePageLoad(std::string state, bool onlyFirst) {
  MutexLock l(loadMu_);
  // The load may have committed before the start of it was noted.
  if (onlyFirst && loadNoted_) return;
  loadNoted_ = true;
  pageLoad_ = std::move(state);
}

std::string MenuWindow::pageLoad() {
  MutexLock l(loadMu_);
  return pageLoad_;
}

void MenuWindow::reportShown(const MenuOwner& owner, bool isShown) {
  if (onShown_) onShown_(owner, isShown);
}

void MenuWindow::Open(MenuOwner owner, std::vector<MenuItem> items, std::string theme, Point at) {
  const host::NativeHandle previous = deps_.focus->foregroundBefore();
  std::optional<MenuOwner> replaced;  // the owner of a menu that was on screen
  std::optional<EncodedMessage> render;
  bool pageReady = false;
  page_.With([&](Page::State& s) {
    if (s.current && s.current->is_shown) replaced = s.current->content.owner;
    Page::Start(s, at, previous, Content{std::move(owner), std::move(items), std::move(theme)});
    render = page_.RenderIfReady(s);
    pageReady = s.is_page_ready;
  });
  // A menu asked for and not shown is otherwise silent: say what it waits for.
  if (!pageReady) deps_.log->Info("菜单页还没准备好，准备好了再打开", {{"page", pageLoad()}});
  if (replaced) {
    // The user is still where the old menu was opened: no hand-back.
    (void)deps_.app->RunOnUiAndWait([w = window_] { w->Hide(); });
    reportShown(*replaced, false);
  }
  page_.Send(render);
}

void MenuWindow::Update(const MenuOwner& owner, std::vector<MenuItem> items) {
  std::optional<EncodedMessage> render;
  page_.With([&](Page::State& s) {
    if (!s.current || s.current->content.owner != owner) return;
    s.current->content.items = std::move(items);
    // The same number: the page keeps the marked item and the open submenu.
    render = page_.RenderIfReady(s);
  });
  page_.Send(render);
}

void MenuWindow::Receive(std::string_view message, const std::optional<host::OriginInfo>& origin) {
  auto m = acceptShellPageMessage<MenuPageMessage>(message, origin, source_, *deps_.log);
  if (!m) return;
  if (m->type == "ready") {
    if (auto dropped = page_.OnPageReady()) reportShown(dropped->content.owner, false);
  } else if (m->type == "measured") {
    onMeasured(m->seq, m->main, m->sub);
  } else if (m->type == "placed") {
    onPlaced(m->seq);
  } else if (m->type == "choose") {
    onChoose(m->seq, m->id);
  } else if (m->type == "close") {
    closeSeq(m->seq, true);
  } else if (m->type == "panels") {
    onPanels(m->seq, m->step, m->sub_open);
  }
}

host::InputRegion MenuWindow::clipOf(const Panels& p) {
  std::vector<host::InputShape> out = PanelShapes(p.main.x, p.main.y, p.main.width, p.main.height);
  if (p.sub_open) {
    auto sub = PanelShapes(p.sub.x, p.sub.y, p.sub.width, p.sub.height);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

void MenuWindow::onPanels(std::int64_t seq, std::int64_t step, bool subOpen) {
  std::optional<host::InputRegion> clip = page_.With([&](Page::State& s) {
    std::optional<host::InputRegion> out;
    if (!s.current || s.current->seq != seq) return out;
    Panels& p = s.extra;
    if (p.seq != seq) p = Panels::For(seq);
    // Page messages may overtake each other: only the newest word counts.
    if (step <= p.step) return out;
    p.step = step;
    p.sub_open = subOpen;
    if (p.is_placed) out = clipOf(p);
    return out;
  });
  if (clip) window_->SetClipRegion(*clip);
}

void MenuWindow::onMeasured(std::int64_t seq, const PanelSize& main,
                            const std::optional<SubPanelSize>& sub) {
  page_.OnMeasured(seq, [&](const Page::Showing& showing) -> std::optional<PopupPlacement> {
    const auto screens = placement::currentScreens(*deps_.app);
    if (screens.empty()) {
      deps_.log->Warn("菜单没处放：读不到屏幕，等下一次量好再放");
      return std::nullopt;
    }
    const SubPanelSize sz = sub.value_or(SubPanelSize{});
    const auto p = placement::MenuRect(
        showing.at, measuredLength(main.width), measuredLength(main.height),
        measuredLength(sz.width), measuredLength(sz.height),
        std::clamp<std::int64_t>(sz.top, -kMaxMeasuredLength, kMaxMeasuredLength), screens);
    // What shows where no compositing manager runs: the main panel, and the submenu
    // while it is open.
    host::InputRegion clip = page_.With([&](Page::State& s) {
      Panels& panels = s.extra;
      if (panels.seq != showing.seq) panels = Panels::For(showing.seq);
      panels.is_placed = true;
      panels.main = {p.main_x, p.main_y, measuredLength(main.width), measuredLength(main.height)};
      panels.sub = {p.sub_x, p.sub_y, measuredLength(sz.width), measuredLength(sz.height)};
      return clipOf(panels);
    });
    return PopupPlacement{
        p.window,
        {{"main_x", p.main_x}, {"main_y", p.main_y}, {"sub_x", p.sub_x}, {"sub_y", p.sub_y}},
        std::move(clip)};
  });
}

void MenuWindow::onPlaced(std::int64_t seq) {
  auto placed = page_.OnPlaced(seq);
  if (!placed || !placed->first) return;
  if (!deps_.focus->isForeground(*window_)) {
    // Without the foreground, a click elsewhere brings no deactivation.
    deps_.log->Info("菜单窗口没拿到前台，点别处时可能收不起来");
  }
  reportShown(placed->showing.content.owner, true);
}

void MenuWindow::onChoose(std::int64_t seq, const std::string& id) {
  // Only a menu the user has seen can be chosen from.
  std::optional<Page::Showing> removed =
      page_.With([&](Page::State& s) -> std::optional<Page::Showing> {
        if (!s.current || s.current->seq != seq || !s.current->is_shown) return std::nullopt;
        std::optional<Page::Showing> out = std::move(s.current);
        s.current.reset();
        return out;
      });
  if (!removed) return;
  auto ended = std::make_shared<Page::Showing>(std::move(*removed));
  const MenuItem* item = chosenMenuItem(ended->content.items, id);
  if (item == nullptr) deps_.log->Warn("菜单页选了不能选的项", {{"id", id}});
  // A window the item opens takes the foreground itself; anything else hands it back.
  const bool shouldReturn = item == nullptr || !item->opens_window;
  std::weak_ptr<MenuWindow> weak = weak_from_this();
  deps_.focus->hideReturningFocus(*window_, ended->previous, shouldReturn, [weak, ended, item] {
    // After the hand-back (which may come on the clock's thread): the action runs
    // on a task, like the message that chose it. A menu gone with the application
    // runs nothing.
    auto self = weak.lock();
    if (!self) return;
    self->deps_.tasks->Post([weak, ended, item] {
      auto self = weak.lock();
      if (!self) return;
      self->reportShown(ended->content.owner, false);
      if (item != nullptr) item->run();
    });
  });
}

void MenuWindow::closeSeq(std::int64_t seq, bool shouldReturn) {
  auto removed = page_.CloseSeq(seq, shouldReturn);
  if (removed && removed->is_shown) reportShown(removed->content.owner, false);
}

void MenuWindow::closeCurrent() {
  auto removed = page_.CloseCurrent();
  if (removed && removed->is_shown) reportShown(removed->content.owner, false);
}

void MenuWindow::onDeactivate() {
  // The activation moved inside the menu window itself (to its page).
  if (deps_.focus->isForeground(*window_)) return;
  std::optional<Page::Showing> removed =
      page_.With([](Page::State& s) -> std::optional<Page::Showing> {
        if (!s.current || !s.current->is_shown) return std::nullopt;
        std::optional<Page::Showing> out = std::move(s.current);
        s.current.reset();
        return out;
      });
  if (!removed) return;
  page_.Send(clearMessage(removed->seq));
  // The user went somewhere else: the foreground stays there.
  (void)deps_.app->RunOnUiAndWait([w = window_] { w->Hide(); });
  reportShown(removed->content.owner, false);
}

}  // namespace cvl::windows
