#pragma once
// The quick-entry window: a small popup with the site's quick-entry page, for jotting
// something down without opening the main window. It opens at the pointer's screen
// (global shortcut), beside the ball, or where the user last put it; summoned while in
// front it hides again, handing the foreground back to the program the user was in.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "bridge/bridge.h"
#include "host/host.h"
#include "settings/store.h"
#include "windows/focus.h"
#include "windows/ports.h"

namespace cvl::windows {

inline constexpr std::string_view kQuickPath = "/life/desktop/quick";
inline constexpr std::string_view kQuickTitle = "记一笔";
inline constexpr Size kQuickInitialSize{420, 320};

struct QuickWindowDeps {
  host::Application* app = nullptr;
  bridge::Bridge* bridge = nullptr;
  settings::SettingsStore* store = nullptr;
  FocusTracker* focus = nullptr;
  Executor* tasks = nullptr;  // remembering a move runs here, off the window-event thread
  Logger* log = nullptr;
  std::string startOrigin;
  Size size = kQuickInitialSize;
  // The ball's rectangle now; absent without a ball (a "ball" anchor then falls back
  // to the last placement).
  std::function<Rect()> ballRect;
  // The window came to the front (true) or left it (false).
  std::function<void(bool front)> onFront;
};

class QuickWindow final : public QuickPort, public std::enable_shared_from_this<QuickWindow> {
 public:
  static std::shared_ptr<QuickWindow> New(QuickWindowDeps deps);

  QuickWindow(const QuickWindow&) = delete;
  QuickWindow& operator=(const QuickWindow&) = delete;

  void Preload() override;
  void Summon(std::string_view anchor, std::string_view reason,
              std::uint64_t user_time = 0) override EXCLUDES(mu_);
  void Hide(bool shouldReturn) override EXCLUDES(mu_);
  void Collapse() { Hide(true); }
  void CollapseForHandoff() override { Hide(false); }
  void SetHeld(bool held) override EXCLUDES(mu_);
  bool IsHeld() override EXCLUDES(mu_);
  void Resize(Size size, std::optional<bridge::protocol::Hit> card) override EXCLUDES(mu_);
  Rect Bounds() override EXCLUDES(mu_);
  // Brings the window back so the user sees the input it holds.
  void ShowHeld() EXCLUDES(mu_);
  void ReloadSignedOut() override EXCLUDES(mu_);
  bool OnMoveLoop(host::NativeHandle handle, bool entering) override EXCLUDES(mu_);
  bool OnActivate(host::NativeHandle handle, bool active) override EXCLUDES(mu_);

  // The native window, once preloaded.
  std::shared_ptr<host::Window> window() EXCLUDES(mu_);

 private:
  explicit QuickWindow(QuickWindowDeps deps);
  // The anchor actually used and the rectangle it refers to: a remembered place wins
  // over whatever was asked for.
  std::pair<std::string, Rect> anchorRef(std::string_view anchor) EXCLUDES(mu_);
  void place(host::Window& window) EXCLUDES(mu_);
  void summonEvent(std::string_view anchor, std::string_view reason);
  void rememberAfterMove(std::shared_ptr<host::Window> window, std::optional<Rect> before)
      EXCLUDES(mu_);
  host::NativeHandle handle() EXCLUDES(mu_);

  const QuickWindowDeps deps_;
  host::Application& app_;
  bridge::Bridge& bridge_;
  settings::SettingsStore& store_;
  FocusTracker& focus_;
  Logger& log_;
  std::once_flag preload_;

  Mutex mu_;
  std::shared_ptr<host::Window> window_ GUARDED_BY(mu_);
  host::NativeHandle handle_ GUARDED_BY(mu_) = 0;
  host::NativeHandle previous_ GUARDED_BY(mu_) = 0;
  bool isHeld_ GUARDED_BY(mu_) = false;
  std::string anchor_ GUARDED_BY(mu_) = "cursor";
  Rect ref_ GUARDED_BY(mu_);
  Size size_ GUARDED_BY(mu_);
  // The card the page draws, as last applied to the window.
  std::optional<bridge::protocol::Hit> card_ GUARDED_BY(mu_);
  Rect rect_ GUARDED_BY(mu_);
  // The bounds when the current move loop began: a loop that ends where it began was a
  // click on the drag area, not a move.
  std::optional<Rect> moveStart_ GUARDED_BY(mu_);
};

}  // namespace cvl::windows
