#pragma once
// The protocol between the shell and its own popup pages (menu, tip, update dialog).
//
// A showing runs: the shell sends a numbered "render"; the page draws into its hidden
// window and answers "measured" with the content size; the shell places the window and
// sends "place"; the page moves its content and answers "placed"; the shell shows the
// window. Every message carries the showing's number, so a late message of an earlier
// showing is recognised and ignored: page messages arrive on tasks of their own and
// can overtake each other.
//
// `ShellPage` is the part the three popup controllers share: the page state, the
// numbering, the current showing and the steps "measured", "placed", "ready" and
// closing. Each controller keeps what it draws in the showing's `Content`, anything
// else it renders from in `Extra`, and adds its own opening rules and messages.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/geometry.h"
#include "base/json/decode.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "host/host.h"
#include "windows/focus.h"
#include "windows/page_hold.h"

namespace cvl::windows {

// What every popup controller is built with.
struct PopupDeps {
  host::Application* app = nullptr;
  FocusTracker* focus = nullptr;
  Clock* clock = nullptr;
  // Closes the system asks for and the actions of chosen menu items run here.
  Executor* tasks = nullptr;
  Logger* log = nullptr;
  // Holds the page's load until the main page is up; null: it loads at once.
  PageHold* hold = nullptr;
};

// The largest length, in CSS pixels, a page's measurement is taken at. Larger (or
// negative) figures come from a broken page; kept in range they still give a window
// the placement can cut to the work area.
inline constexpr std::int64_t kMaxMeasuredLength = 16384;
std::int64_t measuredLength(std::int64_t css);

// A page message longer than this is not from a shell page.
inline constexpr std::size_t kShellPageMaxBytes = 16384;

// The page receivers: one global object per page with a receive(message) method.
inline constexpr std::string_view kMenuReceiver = "__cvlMenu";
inline constexpr std::string_view kTipReceiver = "__cvlTip";
inline constexpr std::string_view kUpdateReceiver = "__cvlUpdate";

// The options every popup window is created with: frameless, fixed size, transparent,
// hidden until its first showing is placed, kept off the taskbar, without the
// browser's context menu, on top, and with every permission denied. The update dialog
// turns `always_on_top` off afterwards.
host::WindowOptions PopupWindowOptions(std::string name, std::string title, std::int64_t width,
                                       std::int64_t height, std::string url);

// A message for a page, encoded as JSON text, or why it could not be encoded.
using EncodedMessage = Result<std::string>;
EncodedMessage EncodeMessage(json::Writer& message);

// The script that hands `json` to the page's receiver. A page that has not defined its
// receiver yet ignores it.
std::string ShellPageScript(std::string_view receiver, std::string_view json);

// Runs the message in the page. A message that could not be encoded is logged and
// nothing is sent.
void sendToShellPage(host::Window& window, std::string_view receiver, const EncodedMessage& message,
                     Logger& log);

// --- messages from the pages ---------------------------------------------------------

struct PanelSize {
  std::int64_t width = 0, height = 0;
  bool operator==(const PanelSize&) const = default;
};
struct SubPanelSize {
  std::int64_t width = 0, height = 0, top = 0;
  bool operator==(const SubPanelSize&) const = default;
};

// What each page posts, decoded leniently: unknown members are ignored and a missing
// member reads as zero or empty.
struct MenuPageMessage {
  std::string type;
  std::int64_t seq = 0;
  PanelSize main;
  std::optional<SubPanelSize> sub;
  std::string id;
  std::string reason;
  bool sub_open = false;  // "panels": whether the submenu is open now
  std::int64_t step = 0;  // "panels": counts up with every one the page posts
};
struct TipPageMessage {
  std::string type;
  std::int64_t seq = 0;
  std::int64_t width = 0, height = 0;
};
struct UpdatePageMessage {
  std::string type;
  std::int64_t seq = 0;
  std::int64_t width = 0, height = 0;
  std::string button;
};

// Where a controller accepts page messages from, and what it logs when it drops one.
// `ShellPageSourceFor` fills in the local asset origin's page test.
struct ShellPageSource {
  std::string path;             // "/menu.html", "/tip.html", "/update.html"
  std::string not_own_message;  // Warn, with `bytes`
  std::string undecodable;      // Warn, with `error`
  // Whether both the frame's and the top-level document's addresses are this shell
  // page on the local asset origin (the assets' IsShellPage).
  std::function<bool(std::string_view source, std::string_view top_source, std::string_view path)>
      is_shell_page;
};

ShellPageSource ShellPageSourceFor(std::string path, std::string not_own_message,
                                   std::string undecodable);

namespace internal {
// The size and origin test; logs and returns false for a message to drop.
bool acceptShellPageOrigin(std::string_view message, const std::optional<host::OriginInfo>& origin,
                           const ShellPageSource& source, Logger& log);
Result<json::Doc> parseShellPageMessage(std::string_view message);
std::string decodeFaultText(const std::string& field);
}  // namespace internal

// Accepts a raw message from a popup window: at most kShellPageMaxBytes, with origin
// information that names the controller's own page, and decodable as `Msg`. Anything
// else is logged and dropped (nothing comes back).
template <class Msg>
std::optional<Msg> acceptShellPageMessage(std::string_view message,
                                          const std::optional<host::OriginInfo>& origin,
                                          const ShellPageSource& source, Logger& log) {
  if (!internal::acceptShellPageOrigin(message, origin, source, log)) return std::nullopt;
  auto doc = internal::parseShellPageMessage(message);
  if (!doc.ok()) {
    log.Warn(source.undecodable, {{"error", doc.error()}});
    return std::nullopt;
  }
  Msg out;
  std::string field;
  if (json::Decode(*doc, out, &field, /*allow_unknown=*/true) != json::DecodeFault::None) {
    log.Warn(source.undecodable, {{"error", internal::decodeFaultText(field)}});
    return std::nullopt;
  }
  return out;
}

// --- the showing ---------------------------------------------------------------------

// Where a popup window goes for a measured showing, and the members of "place" that
// tell the page where its content sits inside the window (CSS pixels, in order).
struct PopupPlacement {
  Rect window;
  std::vector<std::pair<std::string, std::int64_t>> content;
  // Where the window draws its content (device-independent pixels from its top-left
  // corner): all the window shows where no compositing manager runs. Absent: the
  // whole window.
  host::InputRegion clip;
};

// The panel radius of the shell pages' stylesheet, in CSS pixels; the update dialog's
// larger card has its own.
inline constexpr double kPanelRadius = 7;
inline constexpr double kDialogPanelRadius = 16;

// A panel of the shell pages as shapes: a rectangle with rounded corners, in CSS
// pixels. Where no compositing manager runs, nothing outside them shows; the corners
// leave out the rim a corner's curve barely touches, which would be drawn nearly black.
std::vector<host::InputShape> PanelShapes(double x, double y, double width, double height,
                                          double radius = kPanelRadius);

struct ShellPageConfig {
  std::shared_ptr<host::Window> window;
  std::string receiver;
  Logger* log = nullptr;
  // The tip and the update dialog tell their page with "clear" when a showing ends;
  // the menu page clears itself.
  bool clear_on_close = false;
  // Shows the window at the first "placed" of a showing (the menu and the update
  // dialog show and focus; the tip shows without taking the foreground).
  std::function<void(host::Window&)> show;
  // Hides a shown popup, handing the foreground back to `previous` when it had it and
  // `should_return` holds.
  std::function<void(host::Window&, host::NativeHandle previous, bool should_return)>
      hide_returning_focus;
};

template <class Content, class Extra = std::monostate>
class ShellPage {
 public:
  struct Showing {
    std::int64_t seq = 0;
    Point at;                         // the point it belongs to, physical pixels
    host::NativeHandle previous = 0;  // where the foreground goes back to
    Rect bounds;                      // the window rectangle last computed for it
    bool is_shown = false;
    Content content;
  };
  struct State {
    bool is_page_ready = false;  // the page has said "ready" since it last loaded
    std::int64_t last_seq = 0;   // the first showing is 1
    std::string theme;
    std::optional<Showing> current;
    Extra extra;
  };
  // Builds the "render" of a showing. Runs under the page's lock: it reads the state
  // and calls out to nothing.
  using Render = std::function<EncodedMessage(const State&, const Showing&)>;
  // Computes the window rectangle for a measured showing; nothing when it cannot be
  // placed (no screen at all), which leaves the showing pending.
  using Place = std::function<std::optional<PopupPlacement>(const Showing&)>;

  struct Placed {
    Showing showing;
    bool first = false;  // this "placed" showed the window
  };

  ShellPage(ShellPageConfig config, Render render)
      : config_(std::move(config)), render_(std::move(render)) {}

  host::Window& window() const { return *config_.window; }

  // Runs `f` with the state under the lock. `f` must not call out (window host,
  // sending, other components): build what is to be sent and send it afterwards.
  template <class F>
  auto With(F&& f) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return f(state_);
  }

  // Makes a new current showing with the next number; the one it replaces, if any,
  // becomes stale. For use inside With.
  static Showing& Start(State& s, Point at, host::NativeHandle previous, Content content) {
    Showing next;
    next.seq = ++s.last_seq;
    next.at = at;
    next.previous = previous;
    next.content = std::move(content);
    s.current = std::move(next);
    return *s.current;
  }

  // The current showing's "render", when the page is ready for it. For use inside With.
  std::optional<EncodedMessage> RenderIfReady(const State& s) const {
    if (!s.is_page_ready || !s.current) return std::nullopt;
    return render_(s, *s.current);
  }

  void Send(const EncodedMessage& message) const {
    sendToShellPage(*config_.window, config_.receiver, message, *config_.log);
  }
  void Send(const std::optional<EncodedMessage>& message) const {
    if (message) Send(*message);
  }

  // "measured": places the window for the current showing and answers "place". The
  // window moves only when the rectangle changed, so a re-render of the same size
  // leaves it where it is, including where the user dragged it. Returns whether
  // "place" was sent.
  bool OnMeasured(std::int64_t seq, const Place& place) EXCLUDES(mu_) {
    std::optional<Showing> showing;
    {
      MutexLock l(mu_);
      if (!isCurrentLocked(seq)) return false;
      showing = *state_.current;
    }
    std::optional<PopupPlacement> p = place(*showing);
    if (!p) return false;
    bool changed = false;
    {
      MutexLock l(mu_);
      if (!isCurrentLocked(seq)) return false;
      changed = state_.current->bounds != p->window;
      state_.current->bounds = p->window;
    }
    if (p->clip) config_.window->SetClipRegion(p->clip);
    if (changed) config_.window->SetPhysicalBounds(p->window);
    json::Writer w;
    w.BeginObject().Key("type").String("place").Key("seq").Int(seq);
    for (const auto& [key, value] : p->content) w.Key(key).Int(value);
    w.EndObject();
    Send(EncodeMessage(w));
    return true;
  }

  // "placed": shows the window the first time for the current showing; a repeated
  // "placed" shows nothing again. Nothing for a stale number.
  std::optional<Placed> OnPlaced(std::int64_t seq) EXCLUDES(mu_) {
    Placed out;
    {
      MutexLock l(mu_);
      if (!isCurrentLocked(seq)) return std::nullopt;
      out.first = !state_.current->is_shown;
      state_.current->is_shown = true;
      out.showing = *state_.current;
    }
    if (out.first && config_.show) config_.show(*config_.window);
    return out;
  }

  // "ready": the page has (re)loaded. A showing that was already shown was lost with
  // the old page: it is dropped and the window hidden, and it comes back so the
  // controller can report it closed. A pending showing is rendered now.
  std::optional<Showing> OnPageReady() EXCLUDES(mu_) {
    std::optional<Showing> dropped;
    std::optional<EncodedMessage> render;
    {
      MutexLock l(mu_);
      state_.is_page_ready = true;
      if (state_.current && state_.current->is_shown) {
        dropped = std::move(state_.current);
        state_.current.reset();
      } else {
        render = RenderIfReady(state_);
      }
    }
    if (dropped) {
      config_.window->Hide();
    } else {
      Send(render);
    }
    return dropped;
  }

  // Ends the showing with this number, if it is current: tells the page (where the
  // page expects it) and hides a shown window, handing the foreground back when
  // `should_return`. Returns the ended showing; nothing for a stale number.
  std::optional<Showing> CloseSeq(std::int64_t seq, bool should_return) EXCLUDES(mu_) {
    std::optional<Showing> removed;
    {
      MutexLock l(mu_);
      if (!isCurrentLocked(seq)) return std::nullopt;
      removed = std::move(state_.current);
      state_.current.reset();
    }
    if (config_.clear_on_close) {
      json::Writer w;
      w.BeginObject().Key("type").String("clear").Key("seq").Int(seq).EndObject();
      Send(EncodeMessage(w));
    }
    if (removed->is_shown && config_.hide_returning_focus) {
      config_.hide_returning_focus(*config_.window, removed->previous, should_return);
    }
    return removed;
  }

  // Ends whatever showing is current, handing the foreground back.
  std::optional<Showing> CloseCurrent() EXCLUDES(mu_) {
    std::int64_t seq = 0;
    {
      MutexLock l(mu_);
      if (!state_.current) return std::nullopt;
      seq = state_.current->seq;
    }
    return CloseSeq(seq, true);
  }

 private:
  bool isCurrentLocked(std::int64_t seq) const REQUIRES(mu_) {
    return state_.current && state_.current->seq == seq;
  }

  const ShellPageConfig config_;
  const Render render_;
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

// The page side lives in the built-in files: theme/theme.css holds the colours and the
// panel, theme/shell.js ("/shell.js") the start every shell page shares.

}  // namespace cvl::windows

CVL_JSON_FIELDS(cvl::windows::PanelSize, CVL_JSON_FIELD(cvl::windows::PanelSize, width),
                CVL_JSON_FIELD(cvl::windows::PanelSize, height));
CVL_JSON_FIELDS(cvl::windows::SubPanelSize, CVL_JSON_FIELD(cvl::windows::SubPanelSize, width),
                CVL_JSON_FIELD(cvl::windows::SubPanelSize, height),
                CVL_JSON_FIELD(cvl::windows::SubPanelSize, top));
CVL_JSON_FIELDS(cvl::windows::MenuPageMessage, CVL_JSON_FIELD(cvl::windows::MenuPageMessage, type),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, seq),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, main),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, sub),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, id),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, reason),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, sub_open),
                CVL_JSON_FIELD(cvl::windows::MenuPageMessage, step));
CVL_JSON_FIELDS(cvl::windows::TipPageMessage, CVL_JSON_FIELD(cvl::windows::TipPageMessage, type),
                CVL_JSON_FIELD(cvl::windows::TipPageMessage, seq),
                CVL_JSON_FIELD(cvl::windows::TipPageMessage, width),
                CVL_JSON_FIELD(cvl::windows::TipPageMessage, height));
CVL_JSON_FIELDS(cvl::windows::UpdatePageMessage,
                CVL_JSON_FIELD(cvl::windows::UpdatePageMessage, type),
                CVL_JSON_FIELD(cvl::windows::UpdatePageMessage, seq),
                CVL_JSON_FIELD(cvl::windows::UpdatePageMessage, width),
                CVL_JSON_FIELD(cvl::windows::UpdatePageMessage, height),
                CVL_JSON_FIELD(cvl::windows::UpdatePageMessage, button));
