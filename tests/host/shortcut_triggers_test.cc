/*
 * Checks the two directions between the host's accelerators and a desktop's own trigger texts.
 * PortalTrigger translates an accelerator for the shortcut portal or fails, and IsSameTrigger
 * decides whether a text reported back means the accelerator that was asked for.
 */
#include "host/shortcut_triggers.h"

#include <gtest/gtest.h>

namespace cvl::host {
namespace {

// Letters turn lower case, since the keysym J is the shifted letter, while F5 keeps its case.
// Super becomes LOGO. A key without a modifier is refused.
TEST(ShortcutTriggersTest, PortalTriggerSpeaksKeysymNames) {
  EXPECT_EQ(PortalTrigger("Ctrl+Alt+J").value(), "CTRL+ALT+j");
  EXPECT_EQ(PortalTrigger("Alt+Super+K").value(), "ALT+LOGO+k");
  EXPECT_EQ(PortalTrigger("Ctrl+Shift+F5").value(), "CTRL+SHIFT+F5");
  EXPECT_EQ(PortalTrigger("Ctrl+Alt+7").value(), "CTRL+ALT+7");
  EXPECT_FALSE(PortalTrigger("J").ok());
  EXPECT_FALSE(PortalTrigger("Hyper+J").ok());
}

TEST(ShortcutTriggersTest, ReportedTriggersInEachDesktopsWords) {
  struct Case {
    const char* accelerator;
    const char* reported;
    bool same;
  };
  // Modifiers compare as a set, so their order and spelling do not count, but one too many or too
  // few does. The F15 row guards against comparing only the start of the key's name.
  const Case cases[] = {
      {"Ctrl+Alt+J", "Ctrl+Alt+J", true},
      {"Ctrl+Alt+J", "CTRL+ALT+j", true},
      {"Ctrl+Alt+J", "<Control><Alt>j", true},
      {"Ctrl+Alt+J", "Alt+Ctrl+J", true},
      {"Alt+Super+K", "Meta+Alt+K", true},
      {"Alt+Super+K", "<Alt><Super>k", true},
      {"Ctrl+Shift+F5", "Shift+Ctrl+F5", true},
      // Another trigger, none, or one that cannot be read.
      {"Ctrl+Alt+J", "Ctrl+Alt+K", false},
      {"Ctrl+Alt+J", "Ctrl+Shift+Alt+J", false},
      {"Ctrl+Alt+J", "Alt+J", false},
      {"Ctrl+Alt+J", "", false},
      {"Ctrl+Alt+J", "J", false},
      {"Ctrl+Alt+J", "Hyper+J", false},
      {"Ctrl+Shift+F5", "Ctrl+Shift+F15", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSameTrigger(c.accelerator, c.reported), c.same)
        << c.accelerator << " / " << c.reported;
  }
}

}  // namespace
}  // namespace cvl::host
