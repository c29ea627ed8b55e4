#pragma once
// The shell's own short notices: a card in the bottom-right corner of the screen the
// pointer is on. It does not take the foreground, stays 4 seconds (6 with a body
// text) and longer while the pointer rests on it, and goes away when clicked.
//
// The page keeps no time (a hidden page's timers are throttled); the shell does, and
// only while a tip is up: a hidden tip window leaves no timer behind.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/timer.h"
#include "host/host.h"
#include "windows/popup_protocol.h"

namespace cvl::windows {

inline constexpr Duration kTipLifetime = std::chrono::seconds(4);
inline constexpr Duration kTipLifetimeWithBody = std::chrono::seconds(6);
// While the pointer is on the tip, it is looked at again this much later.
inline constexpr Duration kTipRecheck = std::chrono::seconds(1);

// A tip given by its title alone.
using ShellTip = std::string_view;

// The tip window's options: a popup of 320 by 120 on top of the others, showing
// "/tip.html".
host::WindowOptions TipWindowOptions();

class TipWindow : public std::enable_shared_from_this<TipWindow> {
 public:
  // Starts following the foreground, creates the hidden window and keeps it open
  // against the system's close.
  static Result<std::shared_ptr<TipWindow>> New(PopupDeps deps);

  TipWindow(const TipWindow&) = delete;
  TipWindow& operator=(const TipWindow&) = delete;

  // Shows a tip; one already on screen is replaced in place, without hiding the
  // window. Any task.
  void Show(std::string_view title, std::string_view body);
  void ShowTip(ShellTip tip) { Show(tip, ""); }
  // The theme for later renders.
  void SetTheme(std::string_view theme);
  // A raw message from the tip window's page.
  void Receive(std::string_view message, const std::optional<host::OriginInfo>& origin);
  // Closes the current tip, handing the foreground back if it had it.
  void closeCurrent();

  const std::shared_ptr<host::Window>& window() const { return window_; }

 private:
  struct Content {
    std::string title;
    std::string body;
  };
  using Page = ShellPage<Content>;

  TipWindow(PopupDeps deps, std::shared_ptr<host::Window> window);
  void onMeasured(std::int64_t seq, std::int64_t width, std::int64_t height);
  void onPlaced(std::int64_t seq);
  void onExpire(std::int64_t seq);
  void closeSeq(std::int64_t seq, bool shouldReturn);
  // (Re)arms the lifetime timer, if `seq` is still the current tip.
  void expireLater(std::int64_t seq, Duration delay);

  const PopupDeps deps_;
  const std::shared_ptr<host::Window> window_;
  const ShellPageSource source_;
  Page page_;
  // One timer for whatever tip is up; a newer start supersedes an older one, and a
  // run for a tip that is no longer current does nothing.
  Timer expiry_;
};

inline Result<std::shared_ptr<TipWindow>> NewTipWindow(PopupDeps deps) {
  return TipWindow::New(std::move(deps));
}

}  // namespace cvl::windows
