/*
 * Defines the commands a page may send: the name, the windows it is allowed from, the required
 * members, a rule for the values and the handler. Describe turns each description into a Command
 * whose Run decodes the arguments, vets them and calls the handler; Decode and Execute do the same
 * in two steps, with the arguments in a std::any between them. A rule returns the names of
 * offending members, and an empty list means accepted. NewCommandTable builds the list and fails
 * if a command has no handler.
 */
#include "bridge/protocol/commands.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/url.h"
#include "base/utf8.h"
#include "settings/hotkey.h"

namespace cvl::bridge::protocol {

namespace {

using Fields = std::vector<std::string>;
// The arguments are passed as non-const because a rule may also tidy them, as TitleRule does.
// Presence tells a member that was given from one that merely holds its default.
template <class A>
using Rule = Fields (*)(Window kind, A& args, const Presence& presence);

constexpr WindowSet kAll =
    Of(Window::Main) | Of(Window::Ball) | Of(Window::Quick) | Of(Window::Extra);
constexpr WindowSet kMainExtra = Of(Window::Main) | Of(Window::Extra);

Fields One(const char* name) {
  return {name};
}

// Builds one command from its description. A slot without handler yields no Execute.
template <class A>
Command Describe(std::string name, WindowSet windows, std::initializer_list<const char*> required,
                 Rule<A> check, const Handler<A>& handle) {
  Command c;
  c.name = std::move(name);
  c.windows = windows;
  // The lambdas below outlive the initializer list, so the pointers are copied out of it. The
  // strings themselves must be literals, or last as long as the command.
  std::vector<const char*> req(required);
  // The required members in order, then the rule; the offending members, if any.
  auto vet = [req, check](Window kind, A& args, StrictResult& r) -> Fields {
    // Decoding errors win over missing members, and those over the rule. A rule can therefore
    // count on each required member having been given. Of several missing ones only the first is
    // named.
    if (!r.fields.empty()) return std::move(r.fields);
    for (const char* m : req)
      if (!r.presence.Has(m)) return One(m);
    return check ? check(kind, args, r.presence) : Fields{};
  };
  // Vetting comes before the arguments are wrapped, so the std::any holds them as the rule left
  // them.
  c.Decode = [vet](Window kind, std::string_view raw) -> Result<std::any> {
    A args{};
    StrictResult r = decodeStrict(raw, args);
    Fields fields = vet(kind, args, r);
    if (!fields.empty()) return BadArgs(std::move(fields));
    return std::any(std::move(args));
  };
  if (handle) {
    // The std::any must come from this command's own Decode; any_cast gives a null pointer for
    // another type.
    c.Execute = [handle](const std::string& window, const std::any& args) {
      return handle(window, *std::any_cast<A>(&args));
    };
    // Works on the node of the message already parsed, so the arguments need neither a second
    // parse nor a std::any. The vetting is the same as in Decode.
    c.Run = [vet, handle](Window kind, const std::string& window, const json::Doc& doc,
                          const json::Node* node) -> Result<Body> {
      A args{};
      StrictResult r = decodeStrictNode(doc, node, args);
      Fields fields = vet(kind, args, r);
      if (!fields.empty()) return BadArgs(std::move(fields));
      return handle(window, args);
    };
  }
  return c;
}

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// --- rules ---

Fields PageIdRule(Window, HelloArgs& a, const Presence&) {
  // Counts bytes, which here equals characters, since the loop below admits ASCII only.
  if (a.page_id.size() != 22) return One("page_id");
  for (char c : a.page_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return One("page_id");
  }
  return {};
}

// Removes control characters first and measures afterwards, so "a\nb" becomes "ab" and a title of
// nothing but control characters is refused as empty. The handler gets the shortened title.
Fields TitleRule(Window, TitleSetArgs& a, const Presence&) {
  std::string clean;
  clean.reserve(a.title.size());
  size_t i = 0;
  const std::string& t = a.title;
  while (i < t.size()) {
    auto [cp, n] = utf8::Decode(std::string_view(t).substr(i));
    // kInvalid is excluded by name, so a byte that does not decode is copied as it is, with n = 1,
    // and stays in the title.
    bool control = cp != utf8::kInvalid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F));
    if (!control) clean.append(t, i, n);
    i += n;
  }
  a.title = std::move(clean);
  if (!isRuneLenWithin(a.title, 1, 100)) return One("title");
  return {};
}

Fields PageStateRule(Window, PageStateArgs& a, const Presence&) {
  return IsSitePath(a.path) ? Fields{} : One("path");
}

Fields WindowOpenRule(Window, WindowOpenArgs& a, const Presence&) {
  return IsSitePath(a.path) ? Fields{} : One("path");
}

Fields BrowserUrlRule(Window, BrowserOpenArgs& a, const Presence&) {
  // The length limit is applied before the parse.
  if (a.url.size() > 2048) return One("url");
  auto u = ParseUrl(a.url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user ||
      u->IsOpaque())
    return One("url");
  return {};
}

// Accepts a flat object from the quick window only: known keys, each holding a string or an array
// of strings. An empty object passes, and which keys hold arrays is not checked here.
bool HandoffOk(Window kind, const json::Raw& raw) {
  if (kind != Window::Quick || raw.text.size() > 2048) return false;
  auto doc = json::Doc::Parse(raw.text);
  if (!doc.ok() || doc->root().kind != json::Kind::Object) return false;
  const json::Doc& d = doc.value();
  // The callbacks return nothing, so they cannot end the walk; a failure is remembered here and
  // later members cannot undo it.
  bool ok = true;
  d.ForEachChild(d.root(), [&](const json::Node& m) {
    if (!IsOneOf(d.key(m), {"book_id", "spending", "amount", "category_id", "account_id",
                            "merchant", "file_ids"})) {
      ok = false;
    } else if (m.kind == json::Kind::Array) {
      d.ForEachChild(m, [&](const json::Node& el) {
        if (el.kind != json::Kind::String) ok = false;
      });
    } else if (m.kind != json::Kind::String) {
      ok = false;
    }
  });
  return ok;
}

Fields MainOpenRule(Window kind, MainOpenArgs& a, const Presence&) {
  if (!IsSitePath(a.path)) return One("path");
  // The ball window may send this command too, but only without a handoff, since HandoffOk refuses
  // other kinds than quick.
  if (!a.handoff) return {};
  if (!HandoffOk(kind, *a.handoff)) return One("handoff");
  return {};
}

Fields QuickShowRule(Window, QuickShowArgs& a, const Presence&) {
  return IsOneOf(a.anchor, {"ball", "last"}) ? Fields{} : One("anchor");
}

Fields QuickHideRule(Window, QuickHideArgs& a, const Presence&) {
  return IsOneOf(a.reason, {"saved", "collapsed", "discarded", "handoff"}) ? Fields{}
                                                                           : One("reason");
}

constexpr double kCardRadiusMax = 32;

Fields QuickResizeRule(Window, QuickResizeArgs& a, const Presence&) {
  // Both sides are checked before returning, so a request of 300 by 100 names width and height
  // together. The card is looked at only once the window size is valid, because it is measured
  // against it.
  Fields f;
  if (a.width < 320 || a.width > 1200) f.push_back("width");
  if (a.height < 120 || a.height > 1600) f.push_back("height");
  if (!f.empty() || !a.card) return f;
  // A rounded rectangle inside the window: its corner radius no more than half its
  // shorter side, and a panel's corner, not a circle.
  const Hit& c = *a.card;
  // A copy with radius 0 lets isHitInside judge the rectangle alone; the radius has its own limits
  // below.
  Hit box = c;
  box.r = 0;
  if (c.shape != "rect" || !isHitInside(box, static_cast<double>(a.width),
                                        static_cast<double>(a.height)))
    return One("card");
  // Written as !(r >= 0) so that NaN is refused as well. A card of 100 by 40 allows a radius up to
  // 20, half its shorter side; one of 400 by 200 is held to kCardRadiusMax, 32, and not to 100.
  if (!(c.r >= 0) || c.r > kCardRadiusMax || 2 * c.r > std::min(c.width, c.height))
    return One("card");
  return {};
}

Fields BubbleRule(Window, BubbleShowArgs& a, const Presence&) {
  if (!isRuneLenWithin(a.text, 1, 120)) return One("text");
  // Optional members are judged only when they hold a value; leaving them out is accepted.
  if (a.path && !IsSitePath(*a.path)) return One("path");
  if (a.action && !IsOneOf(*a.action, {"view", "continue"})) return One("action");
  return {};
}

// The mode decides about the four other members: "ready" and "readonly" need all of them, the
// three modes further down allow none, and an unknown mode is itself the offending member.
Fields StatusRule(Window, BallStatusArgs& a, const Presence& p) {
  static constexpr const char* kOptional[] = {"action_name", "due_tasks", "due_soon", "theme"};
  if (IsOneOf(a.mode, {"ready", "readonly"})) {
    for (const char* m : kOptional)
      if (!p.Has(m)) return One(m);
    // Having been given is tested above, holding a value here, so no optional is read while empty.
    // The counts run from 0 to 9999 inclusive.
    if (!a.action_name || !isRuneLenWithin(*a.action_name, 1, 20)) return One("action_name");
    if (!a.due_tasks || *a.due_tasks < 0 || *a.due_tasks > 9999) return One("due_tasks");
    if (!a.due_soon || *a.due_soon < 0 || *a.due_soon > 9999) return One("due_soon");
    if (!a.theme || !IsOneOf(*a.theme, {"cozy", "night"})) return One("theme");
    return {};
  }
  // In these modes even a well-formed extra member is refused, and the first one found is named.
  if (IsOneOf(a.mode, {"signed_out", "needs_update", "no_personal_space"})) {
    for (const char* m : kOptional)
      if (p.Has(m)) return One(m);
    return {};
  }
  return One("mode");
}

Fields SurfaceRule(Window, BallSurfaceArgs& a, const Presence&) {
  Fields f;
  if (a.width < 1 || a.width > 360) f.push_back("width");
  if (a.height < 1 || a.height > 240) f.push_back("height");
  // The areas are measured against width and height, so they wait until both are in range.
  if (!f.empty()) return f;
  // An empty list passes: up to four areas are allowed, and none are required.
  if (a.hits.size() > 4) return One("hits");
  for (const Hit& h : a.hits)
    if (!isHitInside(h, static_cast<double>(a.width), static_cast<double>(a.height)))
      return One("hits");
  return {};
}

Fields MenuRule(Window, BallMenuArgs& a, const Presence& p) {
  // An empty list is a valid request of its own, but then "current" must be left out.
  if (a.actions.empty()) return p.Has("current") ? One("current") : Fields{};
  static constexpr std::array<std::string_view, 9> kCodes = {"records",       "money",    "tasks",
                                                             "documents",     "captures", "events",
                                                             "subscriptions", "matters",  "items"};
  // Nine entries, each with a known code and none seen twice, means that every code occurs exactly
  // once. The order is free. A list with "records" twice has the right size but fails at the
  // second one.
  if (a.actions.size() != kCodes.size()) return One("actions");
  std::array<bool, kCodes.size()> seen{};
  for (const MenuAction& act : a.actions) {
    auto it = std::find(kCodes.begin(), kCodes.end(), act.code);
    if (it == kCodes.end()) return One("actions");
    auto idx = static_cast<size_t>(it - kCodes.begin());
    if (seen[idx]) return One("actions");
    seen[idx] = true;
    if (!isRuneLenWithin(act.name, 1, 20)) return One("actions");
  }
  // "current" must be one of the same codes; as the list holds all nine, it is sure to name an
  // entry in it.
  if (!a.current || std::find(kCodes.begin(), kCodes.end(), *a.current) == kCodes.end())
    return One("current");
  return {};
}

Fields PetRule(Window, BallPetArgs& a, const Presence& p) {
  // The two sides must be equal: with is_on true both members have to be given, with false neither
  // may be. Only their presence is judged, not their values.
  if (p.Has("has_panel") != a.is_on) return One("has_panel");
  if (p.Has("is_motion_reduced") != a.is_on) return One("is_motion_reduced");
  return {};
}

Fields NotifyRule(Window, NotifyShowArgs& a, const Presence&) {
  // The loop below runs zero times for an empty key, so emptiness has to be caught here.
  bool key_ok = !a.key.empty() && a.key.size() <= 64;
  for (char c : a.key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-'))
      key_ok = false;
  }
  if (!key_ok) return One("key");
  if (!isRuneLenWithin(a.title, 1, 64)) return One("title");
  // The lower bound is 0 because "body" is not among the required members and may be left out.
  if (!isRuneLenWithin(a.body, 0, 120)) return One("body");
  if (!IsSitePath(a.path)) return One("path");
  return {};
}

Fields TipRule(Window, TipDismissArgs& a, const Presence&) {
  return a.tip == "first_run" ? Fields{} : One("tip");
}

Fields SettingsRule(Window, SettingsChangeArgs& a, const Presence& p) {
  // No single member is required, but a change that changes nothing is refused. The error names
  // "args", as no one member is to blame.
  if (!p.Has("is_ball_visible") && !p.Has("is_edge_autohide") && !p.Has("is_autostart") &&
      !p.Has("hotkey") && !p.Has("close_main_action"))
    return One("args");
  // The hotkey is parsed only to see whether it is valid; the handler still receives the text.
  if (a.hotkey && !settings::ParseHotkey(*a.hotkey).ok()) return One("hotkey");
  if (a.close_main_action && !IsOneOf(*a.close_main_action, {"tray", "quit"}))
    return One("close_main_action");
  return {};
}

}  // namespace

// Gives null for an unknown name. The pointer leads into the table and must not outlive it.
const Command* CommandTable::Lookup(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

Result<CommandTable> NewCommandTable(const Handlers& h) {
  const WindowSet main_extra = kMainExtra;
  const WindowSet ball = Of(Window::Ball);
  const WindowSet quick = Of(Window::Quick);
  const WindowSet ball_quick = Of(Window::Ball) | Of(Window::Quick);
  std::vector<Command> list;
  list.reserve(24);
  list.push_back(Describe<HelloArgs>("hello", kAll, {"page_id"}, PageIdRule, h.hello));
  list.push_back(Describe<NoArgs>("bye", kAll, {}, nullptr, h.bye));
  list.push_back(
      Describe<TitleSetArgs>("title.set", main_extra, {"title"}, TitleRule, h.title_set));
  // Required members are named in the order in which a missing one is reported, here "has_unsaved"
  // before "path".
  list.push_back(Describe<PageStateArgs>("page.state", main_extra, {"has_unsaved", "path"},
                                         PageStateRule, h.page_state));
  list.push_back(
      Describe<WindowOpenArgs>("window.open", main_extra, {"path"}, WindowOpenRule, h.window_open));
  list.push_back(
      Describe<BrowserOpenArgs>("browser.open", kAll, {"url"}, BrowserUrlRule, h.browser_open));
  list.push_back(
      Describe<MainOpenArgs>("main.open", ball_quick, {"path"}, MainOpenRule, h.main_open));
  list.push_back(
      Describe<QuickShowArgs>("quick.show", ball, {"anchor"}, QuickShowRule, h.quick_show));
  list.push_back(
      Describe<QuickHideArgs>("quick.hide", quick, {"reason"}, QuickHideRule, h.quick_hide));
  list.push_back(Describe<QuickHeldArgs>("quick.held", quick, {"is_held"}, nullptr, h.quick_held));
  list.push_back(Describe<QuickResizeArgs>("quick.resize", quick, {"width", "height"},
                                           QuickResizeRule, h.quick_resize));
  list.push_back(
      Describe<BubbleShowArgs>("bubble.show", quick, {"text"}, BubbleRule, h.bubble_show));
  list.push_back(
      Describe<BallStatusArgs>("ball.status", ball, {"mode"}, StatusRule, h.ball_status));
  list.push_back(Describe<BallSurfaceArgs>("ball.surface", ball, {"width", "height", "hits"},
                                           SurfaceRule, h.ball_surface));
  list.push_back(Describe<BallMenuArgs>("ball.menu", ball, {"actions"}, MenuRule, h.ball_menu));
  list.push_back(Describe<BallPetArgs>("ball.pet", ball, {"is_on"}, PetRule, h.ball_pet));
  // "body" is left out of the required members on purpose of NotifyRule, which accepts an empty
  // one.
  list.push_back(Describe<NotifyShowArgs>("notify.show", ball, {"key", "title", "path"}, NotifyRule,
                                          h.notify_show));
  list.push_back(Describe<TipDismissArgs>("tip.dismiss", ball, {"tip"}, TipRule, h.tip_dismiss));
  // Nothing is required here because SettingsRule asks for at least one of its members instead.
  list.push_back(Describe<SettingsChangeArgs>("settings.change", main_extra, {}, SettingsRule,
                                              h.settings_change));
  list.push_back(Describe<NoArgs>("update.check", main_extra, {}, nullptr, h.update_check));
  list.push_back(Describe<NoArgs>("update.install", kAll, {}, nullptr, h.update_install));
  list.push_back(Describe<NoArgs>("window.minimise", main_extra, {}, nullptr, h.window_minimise));
  list.push_back(Describe<NoArgs>("window.toggle_maximise", main_extra, {}, nullptr,
                                  h.window_toggle_maximise));
  list.push_back(Describe<NoArgs>("window.close", main_extra, {}, nullptr, h.window_close));

  // Every command without a handler is gathered, so one error names them all. Testing Execute is
  // enough, since Describe sets it and Run together.
  std::string missing;
  for (const Command& c : list) {
    if (c.Execute) continue;
    if (!missing.empty()) missing += "、";
    missing += c.name;
  }
  if (!missing.empty()) return Error("这些命令没绑执行函数：" + missing);

  CommandTable table;
  for (Command& c : list) {
    // The name is copied out first because the command is moved into the entry, where it keeps its
    // own name beside the key.
    std::string name = c.name;
    table.commands_.emplace(std::move(name), std::move(c));
  }
  return table;
}

}  // namespace cvl::bridge::protocol
