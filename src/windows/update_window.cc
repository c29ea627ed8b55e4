/*
 * Drives the update dialog: an update state and the running version's release notes become a view,
 * the view goes to the dialog's page, and the page's messages come back as measurements, closes
 * and button presses. States arrive as the answer to a check or through Refresh, and both paths
 * compare generations so that older news cannot replace newer. The state, the theme and the
 * current showing live inside page_ and are touched under page_.With; messages are built there and
 * sent after it returns. Page messages carry the seq of the showing they belong to. When a check
 * the user asked for ends while the dialog is not in front, a tip reports the outcome.
 */
#include "windows/update_window.h"

#include "placement/placement.h"
#include "placement/tip.h"
#include "system/pointer.h"
#include "updates/release_notes.h"
#include "windows/frame.h"

namespace cvl::windows {

namespace {

// "ready" and "restarting" are left out on purpose of the caller: Refresh takes the first phase
// that is not busy as the end of a check.
bool isBusyPhase(std::string_view phase) {
  return phase == "checking" || phase == "downloading" || phase == "verifying";
}

// Two states say the same when the page would draw them alike.
bool sameState(const bridge::UpdateState& a, const bridge::UpdateState& b) {
  // The generation is not compared, so a later publication with the same content is stored by
  // Refresh but not rendered again.
  return a.phase == b.phase && a.version == b.version && a.progress == b.progress &&
         a.message == b.message;
}

// Empty or false fields are left out, while icon, title and buttons are written in every case, the
// buttons possibly as an empty array. A progress of 0 is still sent, because the test is whether a
// value is present.
void writeView(json::Writer& w, const DialogView& v) {
  w.BeginObject().Key("icon").String(v.icon).Key("title").String(v.title);
  if (!v.version.empty()) w.Key("version").String(v.version);
  if (!v.message.empty()) w.Key("message").String(v.message);
  if (v.progress) w.Key("progress").Int(*v.progress);
  if (v.is_busy) w.Key("is_busy").Bool(true);
  if (!v.notes.empty()) {
    w.Key("notes").BeginArray();
    for (const auto& n : v.notes) w.String(n);
    w.EndArray();
  }
  w.Key("buttons").BeginArray();
  for (const auto& b : v.buttons) {
    w.BeginObject().Key("code").String(b.code).Key("label").String(b.label);
    if (b.is_primary) w.Key("is_primary").Bool(true);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

// With prefix "发现" and version "1.4.0" the result is "发现新版本 1.4.0"; with no prefix, no version and
// suffix "已下好" it is "新版本 已下好". Empty parts leave no stray space.
std::string newVersionTitle(std::string_view prefix, std::string_view version,
                            std::string_view suffix) {
  std::string out(prefix);
  out += "新版本";
  if (!version.empty()) out.append(" ").append(version);
  if (!suffix.empty()) out.append(" ").append(suffix);
  return out;
}

// The order of the branches decides: release notes win over any state, a system-managed install
// wins over the phase, and a message counts as a failure only when none of the named phases
// applies. The buttons chosen here are also the ones onPress accepts, so a new code needs handling
// there too.
DialogView updateDialogView(std::string_view running, const bridge::UpdateState& state,
                            const std::vector<std::string>& notes, bool isReleaseNotes) {
  DialogView v;
  v.version = "当前版本 " + std::string(running);
  const DialogButton ok{"close", "好的", true};
  const std::string& phase = state.phase;
  if (isReleaseNotes) {
    v.icon = "latest";
    v.title = "已更新到新版本";
    v.notes = notes;
    v.buttons = {ok};
  } else if (state.is_system_managed) {
    // Nothing failed and nothing can be retried: new versions come another way.
    v.icon = "latest";
    v.title = "新版由系统的软件包管理送来";
    v.message = kMsgSystemManaged;
    v.buttons = {ok};
  } else if (phase == "ready") {
    v.icon = "ready";
    v.title = newVersionTitle("", state.version, "已下好");
    v.message = "点「重启并更新」换上；离开电脑时也会自动换上";
    v.buttons = {{"install", "重启并更新", true}, {"close", "稍后", false}};
  } else if (phase == "checking") {
    v.icon = "checking";
    v.title = "正在检查更新";
    v.is_busy = true;
    v.buttons = {ok};
  } else if (phase == "verifying") {
    v.icon = "found";
    v.title = newVersionTitle("发现", state.version, "");
    v.message = "正在校验…";
    v.is_busy = true;
    v.buttons = {ok};
  } else if (phase == "restarting") {
    // No buttons are set in this phase, so onPress refuses every press while the new version is
    // being put in place.
    v.icon = "ready";
    v.title = newVersionTitle("正在换上", state.version, "");
    v.is_busy = true;
  } else if (phase == "downloading") {
    v.icon = "found";
    v.title = newVersionTitle("发现", state.version, "");
    // A value of 40 gives the text "正在下载 40%" and a progress of 40. Without a value neither a
    // percentage nor a progress field is sent.
    if (state.progress) {
      v.message = "正在下载 " + std::to_string(*state.progress) + "%";
      v.progress = state.progress;
    } else {
      v.message = "正在下载…";
    }
    // Despite its label this is the ordinary "close" code: it closes the dialog and tells the
    // download nothing.
    v.buttons = {{"close", "后台下载", true}};
  } else if (!state.message.empty()) {
    v.icon = "failed";
    v.title = "更新没成功";
    v.message = state.message;
    v.buttons = {{"retry", "重试", true}, {"close", "关闭", false}};
  } else {
    v.icon = "latest";
    v.title = "已是最新版本";
    v.notes = notes;
    v.buttons = {ok};
  }
  return v;
}

// Only a downloaded version or a failure earns a tip. An "idle" state without a message, meaning
// nothing new was found, gives none.
std::optional<FinishTip> finishTip(const bridge::UpdateState& state) {
  if (state.phase == "ready") {
    return FinishTip{newVersionTitle("", state.version, "已下好"),
                     "点托盘「重启并更新」换上；离开电脑时也会自动换上"};
  }
  if (state.phase == "idle" && !state.message.empty()) {
    return FinishTip{"更新没成功", state.message};
  }
  return std::nullopt;
}

host::WindowOptions UpdateDialogOptions() {
  host::WindowOptions o = PopupWindowOptions("update", "检查更新", 460, 400, "/update.html");
  o.always_on_top = false;
  o.type_hint = host::WindowTypeHint::Dialog;
  // The page moves the window with the host's drag message once the pointer has
  // travelled a few pixels with the button held.
  o.drag_regions = true;
  return o;
}

// Members are initialised in the order of their declaration, so running_ must be declared before
// notes_, and window_, running_ and notes_ before page_, whose arguments read them. The renderer
// keeps its own copies of the version and the notes and needs no pointer to the dialog.
UpdateDialog::UpdateDialog(PopupDeps deps, std::shared_ptr<host::Window> window, TipWindow* tips,
                           UpdateDialogActions actions, std::string running)
    : deps_(deps),
      window_(std::move(window)),
      tips_(tips),
      actions_(std::move(actions)),
      running_(std::move(running)),
      notes_(updates::ReleaseNotes(running_)),
      source_(ShellPageSourceFor("/update.html", "更新弹窗收到不是弹窗页发的消息，已丢弃",
                                 "弹窗页的消息解不开")),
      page_(
          ShellPageConfig{window_, std::string(kUpdateReceiver), deps.log,
                          /*clear_on_close=*/true,
                          [](host::Window& w) {
                            // Unlike the tip, which is shown without activating, the dialog takes
                            // the foreground when it appears.
                            w.Show();
                            w.Focus();
                          },
                          [focus = deps.focus](host::Window& w, host::NativeHandle previous,
                                               bool shouldReturn) {
                            focus->hideReturningFocus(w, previous, shouldReturn);
                          }},
          [running = running_, notes = notes_](const Page::State& s, const Page::Showing& showing) {
            return render(running, notes, s, showing);
          }) {}

Result<std::shared_ptr<UpdateDialog>> UpdateDialog::New(PopupDeps deps, TipWindow* tips,
                                                        UpdateDialogActions actions,
                                                        std::string running) {
  deps.focus->trackForeground();
  host::WindowOptions options = UpdateDialogOptions();
  options.hold_page = deps.hold != nullptr;
  auto created = deps.app->CreateWindow(options);
  if (!created.ok()) return created.error().Wrap("建更新弹窗");
  std::shared_ptr<UpdateDialog> self(
      new UpdateDialog(deps, *created, tips, std::move(actions), std::move(running)));
  // The dialog owns the window and the window keeps the hook, hence the weak pointer. The close is
  // posted as a task, so the window event does not wait for the page's lock.
  std::weak_ptr<UpdateDialog> weak = self;
  self->window_->HookEvent(host::WindowEvent::Closing,
                           keepOpen(*deps.app, [weak, tasks = deps.tasks] {
                             tasks->Post([weak] {
                               if (auto s = weak.lock()) s->closeCurrent();
                             });
                           }));
  LoadWhenReleased(deps.hold, self->window_);
  return self;
}

EncodedMessage UpdateDialog::render(const std::string& running,
                                    const std::vector<std::string>& notes, const Page::State& s,
                                    const Page::Showing& showing) {
  json::Writer w;
  w.BeginObject()
      .Key("type")
      .String("render")
      .Key("seq")
      .Int(showing.seq)
      .Key("theme")
      .String(s.theme)
      .Key("view");
  writeView(w, updateDialogView(running, s.extra.update, notes, showing.content.isReleaseNotes));
  w.EndObject();
  return EncodeMessage(w);
}

// Pointer and foreground are read first, so they tell where the user was when asking. The check
// runs before the render, which therefore already shows its answer, and outside page_.With, since
// it enters page_.With itself.
void UpdateDialog::Open() {
  const Point at = system::ReadPointer(deps_.app->desktop()).value_or(Point{0, 0});
  const host::NativeHandle previous = deps_.focus->foregroundBefore();
  check();
  bool wasShown = false;
  std::optional<EncodedMessage> message;
  page_.With([&](Page::State& s) {
    // A dialog that is already open keeps its showing, with its place and the window to return to;
    // only its content turns from release notes to the update state.
    if (!s.current) Page::Start(s, at, previous, Content{});
    s.current->content.isReleaseNotes = false;
    wasShown = s.current->is_shown;
    message = page_.RenderIfReady(s);
  });
  page_.Send(message);
  // A new showing is brought up later by the page's show callback. One already on screen gets no
  // such call, so it is raised here.
  if (wasShown) {
    window_->Show();
    window_->Focus();
  }
}

void UpdateDialog::ShowReleaseNotes() {
  // A version without notes opens nothing. No check is started on this path.
  if (notes_.empty()) return;
  const Point at = system::ReadPointer(deps_.app->desktop()).value_or(Point{0, 0});
  const host::NativeHandle previous = deps_.focus->foregroundBefore();
  std::optional<EncodedMessage> message;
  page_.With([&](Page::State& s) {
    // The notes never interrupt an open dialog.
    if (s.current) return;
    Page::Start(s, at, previous, Content{true});
    message = page_.RenderIfReady(s);
  });
  page_.Send(message);
}

// A missing action is treated like a failed check: it is logged and the stored state stays, so the
// dialog goes on showing what was last known.
void UpdateDialog::check() {
  auto answered =
      actions_.check ? actions_.check() : Result<bridge::UpdateState>(Error("没有检查的办法"));
  if (!answered.ok()) {
    deps_.log->Info("「检查更新」没办", {{"error", answered.error()}});
    return;
  }
  page_.With([&](Page::State& s) {
    // A publication may have brought a newer state while the check answered: the
    // answer is then history, and so is the check it reports on.
    if (answered->generation < s.extra.update.generation) return;
    // With generation 7 stored, an answer of 6 was dropped above, while 7 or 8 is taken.
    s.extra.update = *answered;
    // Nothing else sets this flag, so an update that runs without a check from this dialog ends
    // without a tip.
    if (isBusyPhase(answered->phase)) s.extra.isFinishTipWanted = true;
  });
}

// After a check answered "checking", a "downloading" state is rendered and leaves the tip flag
// set; the "ready" that follows clears it and makes the tip due. A state older than the stored one
// is ignored.
void UpdateDialog::Refresh(const bridge::UpdateState& state) {
  bool tipDue = false;
  bool changed = false;
  std::optional<EncodedMessage> message;
  page_.With([&](Page::State& s) {
    if (state.generation < s.extra.update.generation) return;
    const bool same = sameState(state, s.extra.update);
    // Stored before the early return, so the generation advances even when nothing visible
    // changed.
    s.extra.update = state;
    if (same) return;
    changed = true;
    if (s.extra.isFinishTipWanted && !isBusyPhase(state.phase)) {
      s.extra.isFinishTipWanted = false;
      tipDue = true;
    }
    message = page_.RenderIfReady(s);
  });
  if (!changed) return;
  page_.Send(message);
  // The flag is already cleared here, so someone who watched the end in the dialog gets no tip for
  // it later. isInFront enters page_.With and therefore runs after the block above.
  if (!tipDue || isInFront() || !tips_) return;
  if (auto tip = finishTip(state)) tips_->Show(tip->title, tip->body);
}

void UpdateDialog::SetTheme(std::string_view theme) {
  page_.With([&](Page::State& s) { s.theme.assign(theme); });
}

// Being shown is not enough: a dialog lying behind another window does not count, and its user
// still gets the tip.
bool UpdateDialog::isInFront() {
  const bool shown = page_.With([](Page::State& s) { return s.current && s.current->is_shown; });
  return shown && deps_.focus->isForeground(*window_);
}

void UpdateDialog::Receive(std::string_view message,
                           const std::optional<host::OriginInfo>& origin) {
  auto m = acceptShellPageMessage<UpdatePageMessage>(message, origin, source_, *deps_.log);
  if (!m) return;
  if (m->type == "ready") {
    page_.OnPageReady();
  } else if (m->type == "measured") {
    onMeasured(m->seq, m->width, m->height);
  } else if (m->type == "placed") {
    onPlaced(m->seq);
  } else if (m->type == "close") {
    page_.CloseSeq(m->seq, true);
  } else if (m->type == "press") {
    onPress(m->seq, m->button);
  }
}

void UpdateDialog::onMeasured(std::int64_t seq, std::int64_t width, std::int64_t height) {
  page_.OnMeasured(seq, [&](const Page::Showing& showing) -> std::optional<PopupPlacement> {
    const auto screens = placement::currentScreens(*deps_.app);
    // Without a screen there is no placement to give. Otherwise c.offset is where the panel sits
    // inside the window; the page receives it as x and y, and the clip shapes start from the same
    // point.
    if (screens.empty()) return std::nullopt;
    const auto c =
        placement::DialogRect(showing.at, measuredLength(width), measuredLength(height), screens);
    // Without a compositing manager the margin and the round corners would show
    // black: only the panel is drawn then.
    return PopupPlacement{
        c.window,
        {{"x", c.offset.x}, {"y", c.offset.y}},
        PanelShapes(static_cast<double>(c.offset.x), static_cast<double>(c.offset.y),
                    static_cast<double>(measuredLength(width)),
                    static_cast<double>(measuredLength(height)), kDialogPanelRadius)};
  });
}

void UpdateDialog::onPlaced(std::int64_t seq) {
  page_.OnPlaced(seq);
}

// The press is checked against the view rebuilt from the present state, not the one the page last
// drew. If "retry" is pressed just after the state became "downloading", only "close" is offered
// and the press is dropped; so is one for another seq or for a dialog not shown.
void UpdateDialog::onPress(std::int64_t seq, const std::string& button) {
  bool offered = false;
  page_.With([&](Page::State& s) {
    if (!s.current || s.current->seq != seq || !s.current->is_shown) return;
    DialogView v =
        updateDialogView(running_, s.extra.update, notes_, s.current->content.isReleaseNotes);
    for (const auto& b : v.buttons) offered = offered || b.code == button;
  });
  if (!offered) return;
  // The dialog stays open under the same showing and is rendered again even when the check failed,
  // then with the state it had.
  if (button == "retry") {
    check();
    std::optional<EncodedMessage> message;
    page_.With([&](Page::State& s) { message = page_.RenderIfReady(s); });
    page_.Send(message);
  } else if (button == "install") {
    // The user goes on with the new version: the foreground is not handed back.
    page_.CloseSeq(seq, false);
    if (actions_.install) actions_.install();
  } else {
    // Only "close" gets here, since the views offer no codes besides "retry", "install" and
    // "close".
    page_.CloseSeq(seq, true);
  }
}

void UpdateDialog::closeCurrent() {
  page_.CloseCurrent();
}

}  // namespace cvl::windows
