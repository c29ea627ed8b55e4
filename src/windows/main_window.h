#pragma once
// The main window: the web application from the start origin, opened where the user
// left it, kept in the tray when closed, told when it is maximised or out of sight,
// and switched to the built-in offline page when the site does not come up. What it
// shares with the extra windows is in frame.h.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/geometry.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "bridge/bridge.h"
#include "bridge/protocol/commands.h"
#include "host/host.h"
#include "profile/profile.h"
#include "settings/store.h"
#include "windows/focus.h"
#include "windows/frame.h"

namespace cvl::windows {

// How long a page that loaded has to say hello before the offline page takes its
// place; a page that does not load at all is replaced at once.
inline constexpr Duration kFallbackDelay = std::chrono::seconds(15);
inline constexpr std::string_view kCloseTipTitle = "青柚盒还在托盘里";

// The offline page's address for a site path, on the local asset origin.
std::string OfflineUrl(std::string_view path);

// Shows a tip with a title and no body. The tip window provides it; without one, no
// tip is shown.
using ShowTip = std::function<void(std::string_view title)>;

struct MainWindowDeps {
  host::Application* app = nullptr;
  bridge::Bridge* bridge = nullptr;
  settings::SettingsStore* store = nullptr;
  FocusTracker* focus = nullptr;  // the page-window registry; may be null
  Clock* clock = nullptr;
  // Background work: a user's close and the settings writes it and the window's moves
  // lead to, which must not hold up the thread that reports window events.
  Executor* tasks = nullptr;
  Logger* log = nullptr;
  ShowTip tips;  // may be null
  std::function<void()> quit;
  // Whether a tray shows the shell's icon now. Without one a close minimises the
  // window instead of hiding it where nobody could open it again. Null: there is one.
  std::function<bool()> hasTray;
  // Told whenever the page is up or will not be: it said hello, its load failed, or the
  // offline page came in its place. May be null.
  std::function<void()> pageSettled;
  // Told whenever the main page said hello. May be null.
  std::function<void()> saidHello;
};

class MainWindow : public std::enable_shared_from_this<MainWindow> {
 public:
  // Creates the hidden window at its remembered place (or centred on the primary
  // screen), wires its events and the handshake watchdog, and shows it if `show`.
  static Result<std::shared_ptr<MainWindow>> New(MainWindowDeps deps, std::string path, bool show,
                                                 const profile::BuildProfile& profile);

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and brings the page to `path`; `handoff` is raw JSON passed on
  // to the page untouched (empty for none).
  void OpenPath(const std::string& path, std::string_view handoff = {}) EXCLUDES(mu_);
  void Show() EXCLUDES(mu_);
  // What a user's close does; the closing event posts it to a background task.
  void HandleClose();
  void HandleVisibility();
  // The desktop's tray went away: a window hidden into it comes back minimised, so
  // there is a way back to it from the task bar or dock.
  void ReturnFromTray();
  // (Re)starts the countdown after which an unverified page is replaced by the
  // offline page that leads back to `path`.
  void ShowFallback(const std::string& path) EXCLUDES(mu_);
  void ReceiveOfflinePage(std::string_view message);
  void SetTheme(std::string_view theme);
  void SetTitle(std::string_view title);
  void RecordPageState(const bridge::protocol::PageStateArgs& state) EXCLUDES(mu_);
  // Whether the page has unsaved work, and the path the window is on.
  bridge::protocol::PageStateArgs PageState() EXCLUDES(mu_);
  bool IsTucked();
  // Reads the window's screen and bounds now and stores them in the settings on a
  // background task; saves asked for while one is on its way are folded into it.
  void SaveBounds() EXCLUDES(mu_);
  bool Emit(std::string_view name, bridge::protocol::Body body = bridge::protocol::Body::Null());
  void Probe() EXCLUDES(mu_);
  // The page has reported its state since the last Probe, or was not there to hear it.
  bool IsProbeAnswered() EXCLUDES(mu_);

  const std::shared_ptr<host::Window>& window() const { return window_; }

 private:
  MainWindow(MainWindowDeps deps, std::string startOrigin, std::string path);
  void onHandshake(bool ok) EXCLUDES(mu_);
  void onFallbackTo(std::uint64_t generation, const std::string& path) EXCLUDES(mu_);
  // A top-level load that failed goes to the offline page at once; a document that
  // came in tells whether the offline page is up.
  void onPageLoad(const host::PageLoad& load) EXCLUDES(mu_);
  // The remembered bounds if their screen is still attached, else the default ones.
  Rect initialBounds() EXCLUDES(mu_);
  // Writes the latest bounds asked for until none is left.
  void writeBounds() EXCLUDES(mu_);

  const MainWindowDeps deps_;
  host::Application& app_;
  bridge::Bridge& bridge_;
  settings::SettingsStore& store_;
  Logger& log_;
  const std::string startOrigin_;
  std::shared_ptr<host::Window> window_;
  std::shared_ptr<pageFrame> frame_;
  Timer fallback_;

  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  bridge::protocol::PageStateArgs pageState_ GUARDED_BY(mu_);
  bool isProbeAwaited_ GUARDED_BY(mu_) = false;
  bool isVerified_ GUARDED_BY(mu_) = false;
  // Which countdown may still switch pages; a newer one or a hello supersedes it.
  std::uint64_t fallbackGeneration_ GUARDED_BY(mu_) = 0;
  bool isMaximizePending_ GUARDED_BY(mu_) = false;
  struct boundsToSave {
    std::string screenId;
    Rect bounds;
    bool maximised = false;
  };
  // The newest bounds not written yet, and whether a task is writing (or about to).
  std::optional<boundsToSave> unsavedBounds_ GUARDED_BY(mu_);
  bool isSavingBounds_ GUARDED_BY(mu_) = false;
  bool showsOffline_ GUARDED_BY(mu_) = false;
};

inline Result<std::shared_ptr<MainWindow>> NewMainWindow(MainWindowDeps deps, std::string path,
                                                         bool show,
                                                         const profile::BuildProfile& profile) {
  return MainWindow::New(std::move(deps), std::move(path), show, profile);
}

}  // namespace cvl::windows
