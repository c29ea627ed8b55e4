#pragma once
// The ball's menu: its items for the sign-in state, in their order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/protocol/commands.h"
#include "windows/menu_items.h"

namespace cvl::windows {

struct BallMenuActions {
  std::function<void(const std::string& path)> openMain;
  std::function<void(const std::string& code)> chooseAction;
  std::function<void()> hide;
  std::function<void()> quit;
};
std::vector<MenuItem> BallMenuItems(bool signedOut,
                                    const std::vector<bridge::protocol::MenuAction>& actions,
                                    const std::optional<std::string>& current,
                                    const BallMenuActions& run);

}  // namespace cvl::windows
