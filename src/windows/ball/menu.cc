/*
 * Builds the ball's menu as data for the sign-in state and runs nothing itself. Each item carries
 * its own callback, which acts only when the item is chosen. Items that open a page go through one
 * local helper, so they share the `opens_window` mark and the check for an empty callback.
 */
#include "windows/ball/menu.h"

namespace cvl::windows {

using bridge::protocol::MenuAction;

std::vector<MenuItem> BallMenuItems(bool signedOut, const std::vector<MenuAction>& actions,
                                    const std::optional<std::string>& current,
                                    const BallMenuActions& run) {
  std::vector<MenuItem> items;
  auto opener = [&run](std::string label, std::string path) {
    MenuItem m;
    m.label = std::move(label);
    m.opens_window = true;
    // Copies the callback and path into the item: `run` is only borrowed for this call, and the
    // caller's may be gone by the time the user chooses.
    m.run = [open = run.openMain, path = std::move(path)] {
      if (open) open(path);
    };
    return m;
  };
  if (signedOut) {
    items.push_back(opener("登录", "/"));
  } else {
    MenuItem sub;
    sub.label = "切换功能";
    for (const MenuAction& a : actions) {
      MenuItem child;
      child.label = a.name;
      // Without a current code no child is checked.
      child.is_checked = current && *current == a.code;
      child.run = [choose = run.chooseAction, code = a.code] {
        if (choose) choose(code);
      };
      sub.children.push_back(std::move(child));
    }
    items.push_back(std::move(sub));
    items.push_back(opener("打开随身助理", "/life/"));
  }
  MenuItem hide;
  hide.label = "隐藏悬浮球";
  hide.run = run.hide;
  items.push_back(std::move(hide));
  if (!signedOut) items.push_back(opener("设置", "/life/settings#settings-desktop"));
  MenuItem quit;
  quit.label = "退出";
  quit.run = run.quit;
  items.push_back(std::move(quit));
  return items;
}

}  // namespace cvl::windows
