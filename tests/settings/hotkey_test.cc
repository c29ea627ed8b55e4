/*
 * Runs ParseHotkey over a table of accepted and refused key combinations, matching each refusal's
 * message word for word, then checks the fields of one parsed result.
 */
#include "settings/hotkey.h"

#include <gtest/gtest.h>

namespace cvl::settings {
namespace {

// The messages also fix which fault is reported first: empty text and a bare "J" get the
// missing-modifier message. Alt+F4 is refused only as that exact pair; with Ctrl added it parses.
TEST(ParseHotkey, Grammar) {
  struct Case {
    const char* text;
    const char* error;  // null: parses
  } cases[] = {
      {"Ctrl+Alt+J", nullptr},
      {"Ctrl+F11", nullptr},
      {"Alt+Shift+Win+Z", nullptr},
      {"Ctrl+Alt+F4", nullptr},
      {"Ctrl+0", nullptr},
      {"Alt+Ctrl+J", "修饰键写错或顺序不对"},
      {"Ctrl+Ctrl+J", "修饰键写错或顺序不对"},
      {"Control+J", "修饰键写错或顺序不对"},
      {"ctrl+J", "修饰键写错或顺序不对"},
      {"Shift+J", "至少要有 Ctrl 或 Alt"},
      {"", "至少要有 Ctrl 或 Alt"},
      {"J", "至少要有 Ctrl 或 Alt"},
      {"Ctrl+j", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Ctrl+F12", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Ctrl+F0", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Ctrl+F01", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Ctrl+", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Ctrl+Space", "键只能是 A–Z、0–9 或 F1–F11"},
      {"Alt+F4", "这是系统用来关窗口的组合"},
  };
  for (const Case& c : cases) {
    auto r = ParseHotkey(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  EXPECT_EQ(ParseHotkey("Ctrl+Alt+J").value(), (Hotkey{true, true, false, false, "J"}));
}

}  // namespace
}  // namespace cvl::settings
