#pragma once
// What every page window (the main window and the extra windows) shares: its options,
// where it opens by default, the frame that tells the page whether the window is
// maximised, the close hook that keeps a shell window open, the title-bar buttons, and
// what happens when the page's web process ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/geometry.h"
#include "base/mutex.h"
#include "bridge/bridge.h"
#include "host/host.h"

namespace cvl::windows {

inline constexpr std::int64_t kPageMinWidth = 640;
inline constexpr std::int64_t kPageMinHeight = 480;

// The window background behind the page: dark for "night", light for anything else.
host::Rgba BackgroundFor(std::string_view theme);

// Options of a page window (main or extra): frameless, at least 640 by 480, dragged by
// the regions the page marks, and every web permission refused except location and
// clipboard reading, which keep the engine's own prompt.
host::WindowOptions pageWindowOptions(std::string name, std::string title, std::string url,
                                      std::string_view theme, Rect bounds);

// Four fifths of the primary screen's work area, centred (device-independent pixels).
Rect defaultPageBounds(host::Application& app);

// Tells a bridge page whether its window is maximised; the page draws its own title
// bar and needs to know which button to show.
class pageFrame : public std::enable_shared_from_this<pageFrame> {
 public:
  pageFrame(bridge::Bridge& bridge, std::shared_ptr<host::Window> window)
      : bridge_(bridge), window_(std::move(window)) {}

  // Re-reads the state after a maximise, unmaximise or restore; sends "window.state"
  // only when it differs from what the page was last told.
  void onChange() EXCLUDES(mu_);
  // A page that just said hello learns the state whether or not it changed.
  void onHandshake(bool ok) EXCLUDES(mu_);

 private:
  void send(bool maximised);

  bridge::Bridge& bridge_;
  const std::shared_ptr<host::Window> window_;
  Mutex mu_;
  bool isMaximised_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<pageFrame> trackPageFrame(bridge::Bridge& bridge,
                                          const std::shared_ptr<host::Window>& window);

// A hook for the closing event: while the application runs, the close is cancelled
// and `onClose` decides; during shutdown the close goes through.
std::function<void(host::EventHookContext&)> keepOpen(host::Application& app,
                                                      std::function<void()> onClose);

// Runs one title-bar button ("window.close", "window.minimise",
// "window.toggle_maximise") on a page window; false, doing nothing, for any other text.
bool RunWindowButton(host::Window& window, std::string_view command);

// When the page's web process ends, the page is gone as if it had said bye (the
// bridge drops its handshake and tells the window's handshake watcher) and the window
// loads it again. Nothing else would: a dead page never says bye nor hello.
void reloadOnCrash(bridge::Bridge& bridge, const std::shared_ptr<host::Window>& window);

}  // namespace cvl::windows
