#include "hotkey/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "host/memory/memory_shortcuts.h"

namespace cvl::hotkey {
namespace {

class HotkeyManagerTest : public ::testing::Test {
 protected:
  int Lines(std::string_view msg) { return static_cast<int>(sink->Find(msg).size()); }

  ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, &clock};
  InlineExecutor tasks;
  host::memory::MemoryShortcuts shortcuts{tasks, [](Task t) { t(); }};
  std::vector<std::uint64_t> presses;
  HotkeyManager manager{shortcuts, nullptr, log, [this](std::uint64_t t) { presses.push_back(t); }};
};

TEST_F(HotkeyManagerTest, AcceleratorNamesTheWindowsKeySuper) {
  EXPECT_EQ(Accelerator(settings::ParseHotkey("Ctrl+Alt+J").value()), "Ctrl+Alt+J");
  EXPECT_EQ(Accelerator(settings::ParseHotkey("Alt+Win+K").value()), "Alt+Super+K");
  EXPECT_EQ(Accelerator(settings::ParseHotkey("Ctrl+Shift+F5").value()), "Ctrl+Shift+F5");
}

TEST_F(HotkeyManagerTest, RegisterPressesAndReplace) {
  manager.Register("Ctrl+Alt+J");
  EXPECT_EQ(manager.state(), "registered");
  ASSERT_TRUE(shortcuts.Press("Ctrl+Alt+J", 1234));
  EXPECT_EQ(presses, (std::vector<std::uint64_t>{1234}));
  int calls = shortcuts.Calls();
  manager.Register("Ctrl+Alt+J");
  EXPECT_TRUE(manager.Replace("Ctrl+Alt+J").ok());
  EXPECT_EQ(shortcuts.Calls(), calls) << "the same text asks nothing of the desktop";

  ASSERT_TRUE(manager.Replace("Ctrl+Alt+K").ok());
  EXPECT_EQ(shortcuts.Registered(), (std::vector<std::string>{"Ctrl+Alt+K"}));
  EXPECT_EQ(manager.accelerator(), "Ctrl+Alt+K");

  // Another program holds the new one: refused, the old one keeps working.
  shortcuts.Take("Ctrl+Shift+F5");
  Status taken = manager.Replace("Ctrl+Shift+F5");
  ASSERT_FALSE(taken.ok());
  ASSERT_NE(taken.error().failure(), nullptr);
  EXPECT_EQ(taken.error().failure()->code, 70103);
  EXPECT_EQ(taken.error().failure()->msg, "这组键被占用");
  EXPECT_EQ(manager.state(), "registered");
  EXPECT_EQ(shortcuts.Registered(), (std::vector<std::string>{"Ctrl+Alt+K"}));
  EXPECT_EQ(Lines("全局快捷键登记失败，多半被别的程序占着"), 1);

  manager.Unregister();
  EXPECT_EQ(manager.state(), "off");
  EXPECT_TRUE(shortcuts.Registered().empty());
  // While off a new text is only remembered; the next Register binds it.
  EXPECT_TRUE(manager.Replace("Alt+Win+K").ok());
  EXPECT_TRUE(shortcuts.Registered().empty());
  manager.Register(manager.accelerator());
  EXPECT_EQ(shortcuts.Registered(), (std::vector<std::string>{"Alt+Super+K"}));
}

TEST_F(HotkeyManagerTest, ConflictsAndBadTexts) {
  shortcuts.Take("Ctrl+Alt+J");
  manager.Register("Ctrl+Alt+J");
  EXPECT_EQ(manager.state(), "conflict");
  EXPECT_EQ(Lines("全局快捷键登记失败，多半被别的程序占着"), 1);
  // Once the other program lets go, trying the same text again works.
  shortcuts.Release("Ctrl+Alt+J");
  EXPECT_TRUE(manager.Replace("Ctrl+Alt+J").ok());
  EXPECT_EQ(manager.state(), "registered");

  for (const char* bad : {"Ctrl+Ctrl+J", "Ctrl", "Ctrl+Alt+Enter", "Alt+Ctrl+J", "J"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(manager.Replace(bad).ok());
    EXPECT_EQ(manager.state(), "registered");
    EXPECT_EQ(shortcuts.Registered(), (std::vector<std::string>{"Ctrl+Alt+J"}));
  }
  EXPECT_EQ(Lines("设置里的快捷键写法不对，没有登记"), 5);
  manager.Register("Ctrl+");
  EXPECT_EQ(manager.state(), "conflict");
  EXPECT_TRUE(shortcuts.Registered().empty());
  int calls = shortcuts.Calls();
  manager.Unregister();  // nothing registered: nothing to withdraw
  EXPECT_EQ(shortcuts.Calls(), calls);
  EXPECT_EQ(manager.state(), "off");
}

TEST_F(HotkeyManagerTest, ADesktopWithoutShortcutsIsNeverRegistered) {
  // A Wayland session without the shortcut portal: an X grab there would see keys only
  // over the shell's own windows, so the host says it cannot.
  shortcuts.SetUnavailable("没有全局快捷键门户");
  manager.Register("Ctrl+Alt+J");
  EXPECT_EQ(manager.state(), "unavailable");
  EXPECT_TRUE(shortcuts.Registered().empty());
  EXPECT_EQ(Lines(kHotkeyUnavailableLog), 1);
  EXPECT_EQ(Lines("全局快捷键登记失败，多半被别的程序占着"), 0);
  // A text that does not parse is still the person's mistake to fix.
  manager.Register("Ctrl+");
  EXPECT_EQ(manager.state(), "conflict");
  manager.Register("Ctrl+Alt+J");

  // Picking another shortcut is kept for later, not refused as taken.
  EXPECT_TRUE(manager.Replace("Ctrl+Alt+K").ok());
  EXPECT_EQ(manager.state(), "unavailable");
  EXPECT_EQ(manager.accelerator(), "Ctrl+Alt+K");
  manager.Unregister();
  EXPECT_EQ(manager.state(), "off");

  // Once the desktop offers shortcuts, the next Register binds.
  shortcuts.SetUnavailable("");
  manager.Register("Ctrl+Alt+K");
  EXPECT_EQ(manager.state(), "registered");
}

}  // namespace
}  // namespace cvl::hotkey
