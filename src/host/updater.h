#pragma once
// The program's self-update: finding a newer signed release, downloading and
// verifying it into a staging folder beside the program, and swapping it in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace cvl::host {

// Staging folders are made beside the program under names that begin with this, so
// that stale ones left by an interrupted update can be found and removed.
inline constexpr std::string_view kUpdateStagingPrefix = ".cvl-update-";
// Inside a staging folder, the previous program while the version swapped in has not
// yet shown that it runs. A folder holding it is not stale.
inline constexpr std::string_view kUpdateStagingPrevious = "previous";

struct UpdateProgress {
  std::int64_t written = 0;  // bytes
  std::int64_t total = 0;    // bytes; 0 or less when unknown
  double rate = 0;           // bytes a second
  std::string provider;      // where the release comes from
};

// A key release statements may be signed with, and the id they name it by.
struct UpdateKey {
  std::string id;
  std::string pem;  // Ed25519, PEM
};

struct UpdaterConfig {
  std::string current_version;
  std::string manifest_url;
  // The keys trusted; a statement names the one it was signed with. One signed with a
  // key not here (unknown, or retired by a build that dropped it) is refused.
  std::vector<UpdateKey> keys;
  std::string app_id;
  // Both run on the thread that called DownloadAndInstall, before it returns, in order.
  std::function<void(const UpdateProgress&)> on_progress;
  std::function<void()> on_verifying;
};

struct Release {
  std::string version;
};

// The last swap did not keep the new version: this program, the previous version, was
// started again in its place.
struct SwapFallback {
  std::string version;  // the version that was to replace this one
  std::string reason;   // how it ended ("exit=1", "signal=9") or why no swap happened
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Ok when this program can update itself here (a program folder the user cannot
  // write, installed by the system's package manager, cannot); otherwise the reason.
  virtual Status Available() = 0;
  // Whether the program was installed by the system's package manager, which brings
  // its new versions (a program folder the user cannot write): updates are off by
  // design, not by a fault.
  virtual bool IsSystemManaged() { return false; }
  // Once, before any other call; an error when the configuration is unusable. The
  // updater never checks by itself.
  virtual Status Init(UpdaterConfig config) = 0;
  // Asks for the newest release within `deadline`: a newer one, none when the running
  // version is current, or an error when nobody could answer.
  virtual Result<std::optional<Release>> Check(Duration deadline) = 0;
  // Downloads the release of the last check into a staging folder and verifies it,
  // within `deadline`. On error nothing downloaded is left behind.
  virtual Status DownloadAndInstall(Duration deadline) = 0;
  // Starts the swap process, waits until it reports ready, then ends the application;
  // the swap process puts the staged version in place and starts it. An error when it
  // did not get that far: the running version is untouched and the staged one stays
  // for another try.
  virtual Status Restart() = 0;
  // Whether a verified release is staged and waiting for Restart. A failed Restart may
  // have found it gone or changed and dropped it.
  virtual bool HasStaged() { return true; }
  // The running version has shown that it runs (its main page said hello): the floor
  // rises to it and the previous version kept for a fallback goes. Once a run.
  virtual Status Confirm() { return Ok(); }
  // Set when this program was started again because the version swapped in did not
  // start (or no swap could be made).
  virtual std::optional<SwapFallback> FellBack() { return std::nullopt; }
};

}  // namespace cvl::host
