/*
 * Runs JSON argument texts through the command table and compares the members it rejects, asks
 * which window kinds may issue a command, and builds tables from altered handler sets. The rule
 * tests share a fixture whose table has all handlers bound; they go through Lookup and Decode, so
 * no handler runs there. A refusal travels as an Error carrying a Failure, and the names in its
 * fields are what the rule rows compare. Execute comes into play in the last test alone, after
 * Decode has made the arguments it needs.
 */
#include "bridge/protocol/commands.h"

#include <gtest/gtest.h>

#include "support/handlers.h"

namespace cvl::bridge::protocol {
namespace {

// gtest constructs a new fixture for each TEST_F, so no test sees a table another one has used.
class Commands : public ::testing::Test {
 protected:
  // The offending members, or empty when the arguments pass.
  std::vector<std::string> Check(const char* cmd, Window kind, const std::string& args) {
    const Command* c = table.Lookup(cmd);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a vector. The placeholder below makes the caller's comparison fail as well and keeps the
    // null pointer from being used.
    EXPECT_NE(c, nullptr) << cmd;
    if (!c) return {"<no command>"};
    // The window kind takes part in decoding, not just in permission: main.open accepts a handoff
    // from Quick that it refuses from Ball.
    auto r = c->Decode(kind, args);
    if (r.ok()) return {};
    const Failure* f = r.error().failure();
    EXPECT_NE(f, nullptr);
    // Whatever rule was broken, the code and message stay the same. What tells the refusals apart
    // is the list of fields, so that is all the rows have to state.
    EXPECT_EQ(f->code, kCodeBadArgs);
    EXPECT_EQ(f->msg, "参数不合格");
    return f->fields;
  }
  // NewCommandTable refuses a handler set with empty slots, hence AllBound. If the table could not
  // be made, value() would fail here, before a test body starts.
  CommandTable table = NewCommandTable(test_support::AllBound()).value();
};

// Builds ball.menu arguments with n actions. The first action takes its code and name from the
// parameters, so a row can spoil one entry and leave the rest valid. A null current leaves the
// member out altogether.
std::string Menu(int n, const char* current, const char* first_code = "records",
                 const char* first_name = "记录") {
  // Ten entries, so n must not go above 10. The tenth repeats the first code, while the first nine
  // are all different, which makes Menu(9, ...) the longest list without a repeat.
  static const char* codes[] = {"records", "money",         "tasks",   "documents", "captures",
                                "events",  "subscriptions", "matters", "items",     "records"};
  std::string s = R"({"actions":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    // Menu(9, "money", "items") puts "items" at index 0 and again at index 8. The count stays at
    // nine, so the repeated code is the one thing wrong with that list.
    s += R"({"code":")" + std::string(i == 0 ? first_code : codes[i]) + R"(","name":")" +
         (i == 0 ? first_name : "名字") + R"("})";
  }
  s += "]";
  if (current) s += std::string(R"(,"current":")") + current + "\"";
  return s + "}";
}

using F = std::vector<std::string>;

// Many rows sit in pairs on either side of a limit: a title of 100 letters passes and 101 fails,
// and a page_id of 22 characters passes where 21 fail. A card at x 14 with width 392 ends at 406
// and fits a window 420 wide; with width 407 it ends at 421 and is refused. On a 60 by 40 card a
// radius of 21 is more than half the shorter side; 33 is refused even on a 400 by 200 card.
TEST_F(Commands, ArgumentRules) {
  // The inside of an object, without braces and without theme. One row adds a theme and passes;
  // another closes the object as it is and must be told that theme is missing.
  const std::string ready = R"("mode":"ready","action_name":"记一笔","due_tasks":3,"due_soon":0)";
  // Some rows hold two mistakes to fix which one is reported. With main.open a bad path hides a
  // bad handoff, and with quick.resize or ball.surface a bad size hides a bad card or hits list,
  // so the later member is not named. Two bad sizes, as in 319 by 1601, are both named.
  struct Case {
    const char* cmd;
    Window kind;
    // A member set to null counts as left out. So a null handoff passes from Ball where an empty
    // object fails, a null due_soon passes in signed_out mode, and a hotkey of null leaves
    // settings.change with nothing to change, which is reported as "args" just like an empty
    // object.
    std::string args;
    // Empty means the arguments must pass. The comparison is between vectors, so the order of the
    // names counts too: width comes before height.
    F fields;
  } cases[] = {
      // page identifier
      {"hello", Window::Main, R"({"page_id":"abcdefghijABCDEFGHIJ-_"})", {}},
      {"hello", Window::Main, R"({"page_id":"abcdefghijABCDEFGHIJ-"})", {"page_id"}},
      {"hello", Window::Main, R"({"page_id":"abcdefghijABCDEFGHIJ-!"})", {"page_id"}},
      {"hello", Window::Main, "{}", {"page_id"}},
      // commands without arguments
      {"bye", Window::Ball, "", {}},
      {"update.check", Window::Main, "null", {}},
      {"window.close", Window::Extra, "{}", {}},
      {"window.minimise", Window::Main, R"({"x":1})", {"x"}},
      {"update.install", Window::Quick, R"({"force":true})", {"force"}},
      // title
      {"title.set", Window::Main, R"({"title":"\u0001\u0002\u009f"})", {"title"}},
      {"title.set", Window::Main, R"({"title":""})", {"title"}},
      {"title.set", Window::Main, "{\"title\":\"" + std::string(100, 'a') + "\"}", {}},
      {"title.set", Window::Main, "{\"title\":\"" + std::string(101, 'a') + "\"}", {"title"}},
      // paths
      {"page.state", Window::Main, R"({"has_unsaved":true,"path":"/a/../b"})", {"path"}},
      {"page.state", Window::Main, R"({"path":"/a"})", {"has_unsaved"}},
      {"window.open", Window::Extra, R"({"path":"/notes?x=1#top"})", {}},
      // browser URL
      {"browser.open", Window::Ball, R"({"url":"https://example.com/x"})", {}},
      {"browser.open", Window::Ball, R"({"url":"HTTP://example.com"})", {}},
      {"browser.open", Window::Ball, R"({"url":"javascript:alert"})", {"url"}},
      {"browser.open", Window::Ball, R"({"url":"https://u@example.com"})", {"url"}},
      {"browser.open", Window::Ball, R"({"url":"file:///etc/passwd"})", {"url"}},
      {"browser.open", Window::Ball, R"({"url":"https:opaque"})", {"url"}},
      // handoff
      {"main.open", Window::Ball, R"({"path":"/x","handoff":{"memo":"a"}})", {"handoff"}},
      {"main.open", Window::Ball, R"({"path":"/x","handoff":{}})", {"handoff"}},
      {"main.open", Window::Ball, R"({"path":"/x","handoff":null})", {}},
      {"main.open", Window::Quick, R"({"path":"/x","handoff":{"memo":"a"}})", {"handoff"}},
      {"main.open",
       Window::Quick,
       R"({"path":"/x","handoff":{"file_ids":["a","b"],"amount":"3"}})",
       {}},
      {"main.open", Window::Quick, R"({"path":"/x","handoff":{"file_ids":[1]}})", {"handoff"}},
      {"main.open", Window::Quick, R"({"path":"/x","handoff":{"amount":null}})", {"handoff"}},
      {"main.open", Window::Quick, R"({"path":"/x","handoff":{}})", {}},
      {"main.open", Window::Quick, R"({"path":"/x","handoff":[]})", {"handoff"}},
      {"main.open", Window::Quick, R"({"path":"x","handoff":{"memo":1}})", {"path"}},
      {"main.open",
       Window::Quick,
       R"({"path":"/x","handoff":{"merchant":")" + std::string(2040, 'm') + "\"}}",
       {"handoff"}},
      // quick window
      {"quick.show", Window::Ball, R"({"anchor":"last"})", {}},
      {"quick.show", Window::Ball, R"({"anchor":"cursor"})", {"anchor"}},
      {"quick.hide", Window::Quick, R"({"reason":"handoff"})", {}},
      {"quick.hide", Window::Quick, R"({"reason":"bored"})", {"reason"}},
      {"quick.held", Window::Quick, R"({"is_held":"yes"})", {"is_held"}},
      {"quick.resize", Window::Quick, R"({"width":319,"height":1601})", {"width", "height"}},
      {"quick.resize", Window::Quick, R"({"width":1200,"height":120})", {}},
      {"quick.resize", Window::Quick, R"({"height":120})", {"width"}},
      // the card: a rounded rectangle wholly inside the window
      {"quick.resize",
       Window::Quick,
       R"({"width":420,"height":200,"card":{"shape":"rect","x":14,"y":14,"width":392,"height":172,"r":16}})",
       {}},
      {"quick.resize",
       Window::Quick,
       R"({"width":420,"height":200,"card":{"shape":"rect","x":14,"y":14,"width":407,"height":172}})",
       {"card"}},
      {"quick.resize",
       Window::Quick,
       R"({"width":420,"height":200,"card":{"shape":"circle","x":100,"y":100,"r":50}})",
       {"card"}},
      {"quick.resize",
       Window::Quick,
       R"({"width":420,"height":200,"card":{"shape":"rect","x":0,"y":0,"width":60,"height":40,"r":21}})",
       {"card"}},
      {"quick.resize",
       Window::Quick,
       R"({"width":420,"height":200,"card":{"shape":"rect","x":0,"y":0,"width":400,"height":200,"r":33}})",
       {"card"}},
      {"quick.resize", Window::Quick, R"({"width":420,"height":200,"card":{"x":1}})", {"card"}},
      {"quick.resize", Window::Quick, R"({"width":319,"height":200,"card":{"x":1}})", {"width"}},
      // bubble
      {"bubble.show", Window::Quick, R"({"text":"好"})", {}},
      {"bubble.show", Window::Quick, "{\"text\":\"" + std::string(121, 'a') + "\"}", {"text"}},
      {"bubble.show", Window::Quick, R"({"text":"a","path":"//x"})", {"path"}},
      {"bubble.show", Window::Quick, R"({"text":"a","action":"run"})", {"action"}},
      // ball status
      {"ball.status", Window::Ball, "{" + ready + R"(,"theme":"night"})", {}},
      {"ball.status", Window::Ball, "{" + ready + "}", {"theme"}},
      {"ball.status", Window::Ball, R"({"mode":"ready"})", {"action_name"}},
      {"ball.status",
       Window::Ball,
       R"({"mode":"readonly","action_name":"x","due_tasks":10000,"due_soon":0,"theme":"cozy"})",
       {"due_tasks"}},
      {"ball.status",
       Window::Ball,
       R"({"mode":"ready","action_name":"x","due_tasks":-1,"due_soon":0,"theme":"cozy"})",
       {"due_tasks"}},
      {"ball.status",
       Window::Ball,
       R"({"mode":"ready","action_name":"x","due_tasks":1,"due_soon":0,"theme":"dark"})",
       {"theme"}},
      {"ball.status", Window::Ball, R"({"mode":"signed_out","due_soon":1})", {"due_soon"}},
      {"ball.status", Window::Ball, R"({"mode":"signed_out","due_soon":null})", {}},
      {"ball.status", Window::Ball, R"({"mode":"idle"})", {"mode"}},
      // ball surface
      {"ball.surface", Window::Ball, R"({"width":0,"height":240,"hits":[]})", {"width"}},
      {"ball.surface",
       Window::Ball,
       R"({"width":361,"height":0,"hits":[{}]})",
       {"width", "height"}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"rect","x":10,"y":0,"width":20,"height":5}]})",
       {}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"rect","x":10,"y":0,"width":21,"height":5}]})",
       {"hits"}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"circle","x":10,"y":10,"r":5,"width":1}]})",
       {"hits"}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"circle","x":10,"y":10,"r":5}]})",
       {}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"star","x":1,"y":1}]})",
       {"hits"}},
      {"ball.surface",
       Window::Ball,
       R"({"width":30,"height":30,"hits":[{"shape":"circle","x":5,"y":5,"r":1},{"shape":"circle","x":5,"y":5,"r":1},{"shape":"circle","x":5,"y":5,"r":1},{"shape":"circle","x":5,"y":5,"r":1},{"shape":"circle","x":5,"y":5,"r":1}]})",
       {"hits"}},
      // ball menu
      {"ball.menu", Window::Ball, Menu(9, "tasks"), {}},
      {"ball.menu", Window::Ball, Menu(9, nullptr), {"current"}},
      {"ball.menu", Window::Ball, Menu(9, "nothing"), {"current"}},
      {"ball.menu", Window::Ball, Menu(8, "money"), {"actions"}},
      {"ball.menu", Window::Ball, Menu(10, "money"), {"actions"}},
      {"ball.menu", Window::Ball, Menu(9, "money", "items"), {"actions"}},  // a code twice
      {"ball.menu", Window::Ball, Menu(9, "money", "records", ""), {"actions"}},
      {"ball.menu", Window::Ball, R"({"actions":[],"current":"money"})", {"current"}},
      {"ball.menu", Window::Ball, R"({"actions":[]})", {}},
      // pet
      {"ball.pet", Window::Ball, R"({"is_on":false,"has_panel":false})", {"has_panel"}},
      {"ball.pet", Window::Ball, R"({"is_on":false})", {}},
      {"ball.pet", Window::Ball, R"({"is_on":true,"has_panel":true})", {"is_motion_reduced"}},
      {"ball.pet",
       Window::Ball,
       R"({"is_on":true,"has_panel":true,"is_motion_reduced":false})",
       {}},
      // notification
      {"notify.show", Window::Ball, R"({"key":"daily:1","title":"t","body":"","path":"/"})", {}},
      {"notify.show", Window::Ball, R"({"key":"Daily","title":"t","path":"/"})", {"key"}},
      {"notify.show", Window::Ball, R"({"key":"d","title":"","path":"/"})", {"title"}},
      {"notify.show",
       Window::Ball,
       "{\"key\":\"d\",\"title\":\"t\",\"body\":\"" + std::string(121, 'b') + "\",\"path\":\"/\"}",
       {"body"}},
      {"notify.show", Window::Ball, R"({"key":"d","title":"t","path":"/../x"})", {"path"}},
      {"tip.dismiss", Window::Ball, R"({"tip":"first_run"})", {}},
      {"tip.dismiss", Window::Ball, R"({"tip":"close"})", {"tip"}},
      // settings
      {"settings.change", Window::Main, "{}", {"args"}},
      {"settings.change", Window::Main, R"({"hotkey":null})", {"args"}},
      {"settings.change", Window::Main, R"({"is_autostart":true})", {}},
      {"settings.change", Window::Main, R"({"hotkey":"Alt+F4"})", {"hotkey"}},
      {"settings.change", Window::Main, R"({"close_main_action":"hide"})", {"close_main_action"}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the command with its arguments is
    // printed because the rows have no names.
    EXPECT_EQ(Check(c.cmd, c.kind, c.args), c.fields) << c.cmd << " " << c.args;
  }
}

// The JSON parser first turns the escapes into a real tab and U+0085, then the title rule drops
// both control characters. The title is changed, not refused. A title made up of control
// characters alone is refused in the rows above, just as an empty one is.
TEST_F(Commands, TitleRuleCleansTheTitle) {
  auto r = table.Lookup("title.set")->Decode(Window::Main, R"({"title":"a\tb\u0085c"})");
  ASSERT_TRUE(r.ok());
  // Decode hands back a std::any, and the cast must name the exact record type of the command;
  // another type would throw std::bad_any_cast.
  EXPECT_EQ(std::any_cast<TitleSetArgs>(r.value()).title, "abc");
}

TEST_F(Commands, WindowsPerCommand) {
  // Each command is asked about all of these kinds, so a permission too many fails as surely as
  // one missing. A kind added to Window has to be added here to be tried.
  const Window all[] = {Window::Main, Window::Ball, Window::Quick, Window::Extra};
  struct Case {
    const char* cmd;
    std::vector<Window> allowed;
  } cases[] = {
      {"hello", {Window::Main, Window::Ball, Window::Quick, Window::Extra}},
      {"title.set", {Window::Main, Window::Extra}},
      {"main.open", {Window::Ball, Window::Quick}},
      {"quick.show", {Window::Ball}},
      {"quick.resize", {Window::Quick}},
      {"ball.status", {Window::Ball}},
      {"settings.change", {Window::Main, Window::Extra}},
      {"update.install", {Window::Main, Window::Ball, Window::Quick, Window::Extra}},
  };
  for (const Case& c : cases) {
    const Command* cmd = table.Lookup(c.cmd);
    // The pointer is used right below, so a name the table does not know has to end the test here.
    ASSERT_NE(cmd, nullptr);
    for (Window w : all) {
      bool want = std::find(c.allowed.begin(), c.allowed.end(), w) != c.allowed.end();
      EXPECT_EQ(cmd->AllowedFrom(w), want) << c.cmd << " from " << WindowName(w);
    }
  }
  // The rows above cover eight commands. This total catches a command added to or dropped from the
  // table that no row mentions, and must be changed along with the table.
  EXPECT_EQ(table.commands().size(), 24u);
}

// Two slots are emptied to show that the error lists all the unbound commands by their wire names,
// joined by "、", and does not stop at the first.
TEST(CommandTable, RefusesEmptySlots) {
  Handlers h = test_support::AllBound();
  h.title_set = nullptr;
  h.window_close = nullptr;
  auto r = NewCommandTable(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "这些命令没绑执行函数：title.set、window.close");
}

// Decode is given the window kind, Extra, while Execute is given the window's own name, "extra-3".
// The handler must receive that name, since several extra windows share one kind.
TEST(CommandTable, ExecuteCallsTheHandlerWithTheConcreteName) {
  Handlers h = test_support::AllBound();
  std::string seen;
  // The handler has to be in its slot before NewCommandTable is called below, as the table is made
  // from this set. It writes to a local by reference, so the table must not run it after the test
  // returns.
  h.title_set = [&](const std::string& w, const TitleSetArgs& a) -> Result<Body> {
    seen = w + ":" + a.title;
    return Body{"1"};
  };
  auto table = NewCommandTable(h).value();
  const Command* c = table.Lookup("title.set");
  auto args = c->Decode(Window::Extra, R"({"title":"x"})");
  // The std::any passed here must come from the same command's Decode, because the handler expects
  // that command's record inside it.
  auto body = c->Execute("extra-3", args.value());
  EXPECT_EQ(seen, "extra-3:x");
  EXPECT_EQ(body->json, "1");
}

}  // namespace
}  // namespace cvl::bridge::protocol
