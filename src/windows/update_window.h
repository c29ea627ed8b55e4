#pragma once
// The update dialog: the shell's own window for everything the user sees of updates.
// It shows the progress of a check, a download and the verification, offers
// "重启并更新" once a new version is ready, reports failures with a retry, says when
// nothing is new, and on the first start after an update lists what is new.
//
// Update states reach it two ways: the answer of its own check, and every publication
// of the shell state. Each carries the state's generation, and an older one never
// replaces a newer one, whichever way it came.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/status.h"
#include "host/host.h"
#include "windows/popup_protocol.h"
#include "windows/ports.h"
#include "windows/tip_window.h"

namespace cvl::windows {

struct DialogButton {
  std::string code;  // "install", "retry" or "close"
  std::string label;
  bool is_primary = false;
  bool operator==(const DialogButton&) const = default;
};

// What the page draws.
struct DialogView {
  std::string icon;  // "checking", "latest", "found", "ready" or "failed"
  std::string title;
  std::string version;  // "当前版本 " and the running version
  std::string message;
  std::optional<std::int64_t> progress;
  bool is_busy = false;
  std::vector<std::string> notes;
  std::vector<DialogButton> buttons;
  bool operator==(const DialogView&) const = default;
};

// What the dialog says when the system's package manager brings the new versions.
inline constexpr char kMsgSystemManaged[] = "这份程序由系统装上，在系统的软件更新里就能升到新版";

DialogView updateDialogView(std::string_view running, const bridge::UpdateState& state,
                            const std::vector<std::string>& notes, bool isReleaseNotes);
// "发现新版本 1.2.7", "新版本 1.2.7 已下好": the parts joined by single blanks.
std::string newVersionTitle(std::string_view prefix, std::string_view version,
                            std::string_view suffix);

struct FinishTip {
  std::string title;
  std::string body;
  bool operator==(const FinishTip&) const = default;
};
// The tip left behind when a check the dialog started ends unseen; none for an end
// that needs no word.
std::optional<FinishTip> finishTip(const bridge::UpdateState& state);

struct UpdateDialogActions {
  // Starts a check unless one runs, and answers the state.
  std::function<Result<bridge::UpdateState>()> check;
  // Asks for the install with the intent "foreground".
  std::function<void()> install;
};

// The dialog window's options: a popup of 460 by 400 showing "/update.html", not on
// top, moved by the page through the host's drag message.
host::WindowOptions UpdateDialogOptions();

class UpdateDialog final : public UpdateDialogPort,
                           public std::enable_shared_from_this<UpdateDialog> {
 public:
  // `tips` may be null: no finish tip then. `running` is the running version.
  static Result<std::shared_ptr<UpdateDialog>> New(PopupDeps deps, TipWindow* tips,
                                                   UpdateDialogActions actions,
                                                   std::string running);

  UpdateDialog(const UpdateDialog&) = delete;
  UpdateDialog& operator=(const UpdateDialog&) = delete;

  void Open() override;
  void ShowReleaseNotes() override;
  void Refresh(const bridge::UpdateState& state) override;
  void SetTheme(std::string_view theme) override;
  void Receive(std::string_view message, const std::optional<host::OriginInfo>& origin) override;
  void closeCurrent();

  const std::shared_ptr<host::Window>& window() const { return window_; }

 private:
  struct Content {
    bool isReleaseNotes = false;
  };
  struct Extra {
    bridge::UpdateState update;
    bool isFinishTipWanted = false;
  };
  using Page = ShellPage<Content, Extra>;

  UpdateDialog(PopupDeps deps, std::shared_ptr<host::Window> window, TipWindow* tips,
               UpdateDialogActions actions, std::string running);
  void check();
  void onMeasured(std::int64_t seq, std::int64_t width, std::int64_t height);
  void onPlaced(std::int64_t seq);
  void onPress(std::int64_t seq, const std::string& button);
  bool isInFront();
  static EncodedMessage render(const std::string& running, const std::vector<std::string>& notes,
                               const Page::State& s, const Page::Showing& showing);

  const PopupDeps deps_;
  const std::shared_ptr<host::Window> window_;
  TipWindow* const tips_;  // outlives the dialog
  const UpdateDialogActions actions_;
  const std::string running_;
  const std::vector<std::string> notes_;
  const ShellPageSource source_;
  Page page_;
};

}  // namespace cvl::windows
