/*
 * Declares the records that page arguments decode into, the field lists that let the JSON decoder
 * fill them, and the table that maps a command name to its permissions and functions. A caller
 * fills a Handlers, builds the table with NewCommandTable, finds a Command with Lookup and tests
 * the sender's kind with AllowedFrom. From there, either Decode produces a std::any for Execute,
 * or Run goes straight from a parsed document to the handler's result. The std::function members
 * hide the argument type, so commands with different records can share one map.
 */
#pragma once
// The 24 page commands: who may send each, its argument record, the members that
// must be present, the rule that checks them, and the handler slot that runs it.
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol/message.h"
#include "bridge/protocol/rules.h"

namespace cvl::bridge::protocol {

// Empty on purpose: absent, null or {} arguments decode into it, while a member such as {"x":1} is
// refused as unknown.
struct NoArgs {};
// A missing page_id and one sent as "" both leave an empty string here. Only the Presence that
// strict decoding returns can tell them apart, and the same holds for the other non-optional
// members below.
struct HelloArgs {
  std::string page_id;
};
struct TitleSetArgs {
  std::string title;
};
struct PageStateArgs {
  // Starts as false, so the record alone cannot show whether the page said false or left the
  // member out.
  bool has_unsaved = false;
  std::string path;
};
struct WindowOpenArgs {
  std::string path;
};
struct BrowserOpenArgs {
  std::string url;
};
struct MainOpenArgs {
  std::string path;
  // Held as raw JSON instead of a typed record, so no field list in this header describes or
  // checks what is inside it.
  std::optional<json::Raw> handoff;
};
struct QuickShowArgs {
  std::string anchor;
};
struct QuickHideArgs {
  std::string reason;
};
struct QuickHeldArgs {
  bool is_held = false;
};
struct QuickResizeArgs {
  // Whole numbers here, while Hit and isHitInside work in doubles, so a size is converted when a
  // card is tested against it.
  std::int64_t width = 0, height = 0;
  // Where the page draws its card inside that size: a "rect" whose `r` is its corner
  // radius. Outside it the page is transparent, and without a compositing manager the
  // window shows only the card.
  std::optional<Hit> card;
};
struct BubbleShowArgs {
  std::string text;
  // Optional, so a missing path or action stays distinct from one sent as an empty string.
  std::optional<std::string> path, action;
};
struct BallStatusArgs {
  std::string mode;
  std::optional<std::string> action_name;
  // Optional so that a count of 0 differs from no count: a plain integer would report "nothing
  // due" for a page that sent nothing.
  std::optional<std::int64_t> due_tasks, due_soon;
  std::optional<std::string> theme;
};
struct BallSurfaceArgs {
  std::int64_t width = 0, height = 0;
  // Empty both when the member is missing and when the page sends [].
  std::vector<Hit> hits;
};
struct MenuAction {
  std::string code, name;
};
struct BallMenuArgs {
  std::vector<MenuAction> actions;
  std::optional<std::string> current;
};
struct BallPetArgs {
  bool is_on = false, has_panel = false, is_motion_reduced = false;
};
struct NotifyShowArgs {
  std::string key, title, body, path;
};
struct TipDismissArgs {
  std::string tip;
};
// All members are optional because a change may name just some settings. With a plain bool, a page
// sending {"hotkey":"..."} would also appear to turn off the ball, edge hiding and autostart.
struct SettingsChangeArgs {
  std::optional<bool> is_ball_visible, is_edge_autohide, is_autostart;
  std::optional<std::string> hotkey, close_main_action;
};

// Runs one command for a window (its concrete name, e.g. "extra-3").
template <class A>
using Handler = std::function<Result<Body>(const std::string& window, const A& args)>;

// One slot per command, in command-table order.
struct Handlers {
  // Handlers get the concrete window name, not its kind, so that a command from "extra-3" can be
  // told from one sent by "extra-4".
  Handler<HelloArgs> hello;                     // 1
  Handler<NoArgs> bye;                          // 2
  Handler<TitleSetArgs> title_set;              // 3
  Handler<PageStateArgs> page_state;            // 4
  Handler<WindowOpenArgs> window_open;          // 5
  Handler<BrowserOpenArgs> browser_open;        // 6
  Handler<MainOpenArgs> main_open;              // 7
  Handler<QuickShowArgs> quick_show;            // 8
  Handler<QuickHideArgs> quick_hide;            // 9
  Handler<QuickHeldArgs> quick_held;            // 10
  Handler<QuickResizeArgs> quick_resize;        // 11
  Handler<BubbleShowArgs> bubble_show;          // 12
  Handler<BallStatusArgs> ball_status;          // 13
  Handler<BallSurfaceArgs> ball_surface;        // 14
  Handler<BallMenuArgs> ball_menu;              // 15
  Handler<BallPetArgs> ball_pet;                // 16
  Handler<NotifyShowArgs> notify_show;          // 17
  Handler<TipDismissArgs> tip_dismiss;          // 18
  Handler<SettingsChangeArgs> settings_change;  // 19
  Handler<NoArgs> update_check;                 // 20
  Handler<NoArgs> update_install;               // 21
  Handler<NoArgs> window_minimise;              // 22
  Handler<NoArgs> window_toggle_maximise;       // 23
  Handler<NoArgs> window_close;                 // 24
};

using WindowSet = std::uint8_t;
// Window values are single bits (1, 2, 4, 8), so the cast is already a one-member set and sets
// combine with |. Main and Quick together give 1 | 4 = 5. A new kind must take an unused bit that
// fits in WindowSet's eight.
inline constexpr WindowSet Of(Window w) {
  return static_cast<WindowSet>(w);
}

struct Command {
  std::string name;
  // Zero allows no window, so a command whose set was never filled in is refused everywhere.
  WindowSet windows = 0;
  // Strict decoding plus the command's rule; a failure carries code 70102.
  std::function<Result<std::any>(Window kind, std::string_view raw)> Decode;
  // `args` must hold this command's own record type, as produced by the Decode of the same
  // Command; a std::any filled for another command has a different type inside.
  std::function<Result<Body>(const std::string& window, const std::any& args)> Execute;
  // Decode and Execute in one step, from arguments already parsed in `doc` (`args`
  // null when absent): the router's path, which keeps the record on the stack.
  std::function<Result<Body>(Window kind, const std::string& window, const json::Doc& doc,
                             const json::Node* args)>
      Run;

  // With windows = 5 (Main and Quick), Quick gives 5 & 4 = 4 and is allowed, while Ball gives 5 &
  // 2 = 0 and is not.
  bool AllowedFrom(Window w) const { return (windows & Of(w)) != 0; }
};

// Has no public way to add or change entries: NewCommandTable fills the map as a friend, and
// readers get const access.
class CommandTable {
 public:
  const Command* Lookup(std::string_view name) const;
  // Iterates in the order of the map's keys, not in the numbered order of the Handlers slots. The
  // reference is good only while the table lives.
  const std::map<std::string, Command, std::less<>>& commands() const { return commands_; }

 private:
  friend Result<CommandTable> NewCommandTable(const Handlers& handlers);
  // std::less<> lets a string_view be looked up without building a std::string. Map nodes keep
  // their address when other entries are added, so a pointer to an entry lasts until that entry or
  // the map is destroyed.
  std::map<std::string, Command, std::less<>> commands_;
};

// Building can fail, so check the Result before taking the table out of it.
Result<CommandTable> NewCommandTable(const Handlers& handlers);

}  // namespace cvl::bridge::protocol

// The lists stand outside the namespace and use full names. Keep each in step with its struct: the
// decoder refuses unknown members, so a field added to the struct but not to its list cannot be
// sent by a page.
CVL_JSON_FIELDS(cvl::bridge::protocol::NoArgs);
CVL_JSON_FIELDS(cvl::bridge::protocol::HelloArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::HelloArgs, page_id));
CVL_JSON_FIELDS(cvl::bridge::protocol::TitleSetArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::TitleSetArgs, title));
CVL_JSON_FIELDS(cvl::bridge::protocol::PageStateArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::PageStateArgs, has_unsaved),
                CVL_JSON_FIELD(cvl::bridge::protocol::PageStateArgs, path));
CVL_JSON_FIELDS(cvl::bridge::protocol::WindowOpenArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::WindowOpenArgs, path));
CVL_JSON_FIELDS(cvl::bridge::protocol::BrowserOpenArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BrowserOpenArgs, url));
CVL_JSON_FIELDS(cvl::bridge::protocol::MainOpenArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::MainOpenArgs, path),
                CVL_JSON_FIELD(cvl::bridge::protocol::MainOpenArgs, handoff));
CVL_JSON_FIELDS(cvl::bridge::protocol::QuickShowArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickShowArgs, anchor));
CVL_JSON_FIELDS(cvl::bridge::protocol::QuickHideArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickHideArgs, reason));
CVL_JSON_FIELDS(cvl::bridge::protocol::QuickHeldArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickHeldArgs, is_held));
CVL_JSON_FIELDS(cvl::bridge::protocol::QuickResizeArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickResizeArgs, width),
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickResizeArgs, height),
                CVL_JSON_FIELD(cvl::bridge::protocol::QuickResizeArgs, card));
CVL_JSON_FIELDS(cvl::bridge::protocol::BubbleShowArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BubbleShowArgs, text),
                CVL_JSON_FIELD(cvl::bridge::protocol::BubbleShowArgs, path),
                CVL_JSON_FIELD(cvl::bridge::protocol::BubbleShowArgs, action));
CVL_JSON_FIELDS(cvl::bridge::protocol::BallStatusArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BallStatusArgs, mode),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallStatusArgs, action_name),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallStatusArgs, due_tasks),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallStatusArgs, due_soon),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallStatusArgs, theme));
// rules.h declares Hit without a field list. It is given here because QuickResizeArgs and
// BallSurfaceArgs both contain Hit values.
CVL_JSON_FIELDS(cvl::bridge::protocol::Hit, CVL_JSON_FIELD(cvl::bridge::protocol::Hit, shape),
                CVL_JSON_FIELD(cvl::bridge::protocol::Hit, x),
                CVL_JSON_FIELD(cvl::bridge::protocol::Hit, y),
                CVL_JSON_FIELD(cvl::bridge::protocol::Hit, r),
                CVL_JSON_FIELD(cvl::bridge::protocol::Hit, width),
                CVL_JSON_FIELD(cvl::bridge::protocol::Hit, height));
CVL_JSON_FIELDS(cvl::bridge::protocol::BallSurfaceArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BallSurfaceArgs, width),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallSurfaceArgs, height),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallSurfaceArgs, hits));
// Needs a list of its own because BallMenuArgs holds a vector of these, and each element is an
// object.
CVL_JSON_FIELDS(cvl::bridge::protocol::MenuAction,
                CVL_JSON_FIELD(cvl::bridge::protocol::MenuAction, code),
                CVL_JSON_FIELD(cvl::bridge::protocol::MenuAction, name));
CVL_JSON_FIELDS(cvl::bridge::protocol::BallMenuArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BallMenuArgs, actions),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallMenuArgs, current));
CVL_JSON_FIELDS(cvl::bridge::protocol::BallPetArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::BallPetArgs, is_on),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallPetArgs, has_panel),
                CVL_JSON_FIELD(cvl::bridge::protocol::BallPetArgs, is_motion_reduced));
CVL_JSON_FIELDS(cvl::bridge::protocol::NotifyShowArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::NotifyShowArgs, key),
                CVL_JSON_FIELD(cvl::bridge::protocol::NotifyShowArgs, title),
                CVL_JSON_FIELD(cvl::bridge::protocol::NotifyShowArgs, body),
                CVL_JSON_FIELD(cvl::bridge::protocol::NotifyShowArgs, path));
CVL_JSON_FIELDS(cvl::bridge::protocol::TipDismissArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::TipDismissArgs, tip));
CVL_JSON_FIELDS(cvl::bridge::protocol::SettingsChangeArgs,
                CVL_JSON_FIELD(cvl::bridge::protocol::SettingsChangeArgs, is_ball_visible),
                CVL_JSON_FIELD(cvl::bridge::protocol::SettingsChangeArgs, is_edge_autohide),
                CVL_JSON_FIELD(cvl::bridge::protocol::SettingsChangeArgs, is_autostart),
                CVL_JSON_FIELD(cvl::bridge::protocol::SettingsChangeArgs, hotkey),
                CVL_JSON_FIELD(cvl::bridge::protocol::SettingsChangeArgs, close_main_action));
