#pragma once
// The context menus of the ball and the tray, drawn by the shell's own menu page in
// one reusable popup window. The controller opens a menu at a point, keeps it up to
// date while it is open, places it, runs the chosen item's action, and closes it when
// the user chooses, presses Escape, clicks elsewhere or switches away.
//
// At most one menu is open; a new Open replaces it. Nothing runs while no menu is
// open: the window is hidden and the controller keeps no timer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "base/mutex.h"
#include "base/result.h"
#include "host/host.h"
#include "windows/menu_items.h"
#include "windows/popup_protocol.h"

namespace cvl::windows {

// Told once with true when a menu is first shown, and once with false when a shown
// menu ends, with the owner that opened it.
using MenuShown = std::function<void(const MenuOwner& owner, bool isShown)>;

// The menu window's options: a popup of 240 by 320 on top of the others, showing
// "/menu.html".
host::WindowOptions MenuWindowOptions();

class MenuWindow : public std::enable_shared_from_this<MenuWindow> {
 public:
  // Starts following the foreground, creates the hidden window, keeps it open
  // against the system's close and listens to it losing activation.
  static Result<std::shared_ptr<MenuWindow>> New(PopupDeps deps, MenuShown onShown);

  MenuWindow(const MenuWindow&) = delete;
  MenuWindow& operator=(const MenuWindow&) = delete;

  // Opens a menu at `at` (physical pixels), replacing any menu that is open.
  void Open(MenuOwner owner, std::vector<MenuItem> items, std::string theme, Point at);
  // Replaces the items of the open menu if `owner` opened it; otherwise nothing.
  void Update(const MenuOwner& owner, std::vector<MenuItem> items);
  // A raw message from the menu window's page.
  void Receive(std::string_view message, const std::optional<host::OriginInfo>& origin);
  // Closes the open menu, handing the foreground back.
  void closeCurrent();

  const std::shared_ptr<host::Window>& window() const { return window_; }

 private:
  struct Content {
    MenuOwner owner;
    std::vector<MenuItem> items;
    std::string theme;
  };
  // Where the panels of the current showing sit in the window (CSS pixels), and
  // whether the submenu is open.
  struct Panels {
    std::int64_t seq = 0;
    std::int64_t step = 0;  // the newest "panels" taken
    bool is_placed = false;
    bool sub_open = false;
    Rect main;
    Rect sub;
    static Panels For(std::int64_t seq) {
      Panels p;
      p.seq = seq;
      return p;
    }
  };
  using Page = ShellPage<Content, Panels>;
  static host::InputRegion clipOf(const Panels& p);

  MenuWindow(PopupDeps deps, std::shared_ptr<host::Window> window, MenuShown onShown);
  void onMeasured(std::int64_t seq, const PanelSize& main, const std::optional<SubPanelSize>& sub);
  void onPlaced(std::int64_t seq);
  void onChoose(std::int64_t seq, const std::string& id);
  void closeSeq(std::int64_t seq, bool shouldReturn);
  void onDeactivate();
  // The page opened or closed its submenu.
  void onPanels(std::int64_t seq, std::int64_t step, bool subOpen);
  void reportShown(const MenuOwner& owner, bool isShown);
  // Where the menu page's load stands, for the log of a menu that waits for the page.
  void notePageLoad(std::string state, bool onlyFirst = false) EXCLUDES(loadMu_);
  std::string pageLoad() EXCLUDES(loadMu_);

  const PopupDeps deps_;
  const std::shared_ptr<host::Window> window_;
  const MenuShown onShown_;
  const ShellPageSource source_;
  Page page_;
  Mutex loadMu_;
  std::string pageLoad_ GUARDED_BY(loadMu_) = "等主窗口的页面先好";
  bool loadNoted_ GUARDED_BY(loadMu_) = false;
};

inline Result<std::shared_ptr<MenuWindow>> NewMenuWindow(PopupDeps deps, MenuShown onShown) {
  return MenuWindow::New(std::move(deps), std::move(onShown));
}

}  // namespace cvl::windows
