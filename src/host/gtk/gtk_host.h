#pragma once
// The real Linux desktop: GTK 3 windows holding WebKitGTK pages on X11.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/host.h"
#include "host/resolve_url.h"

namespace cvl::host::gtk {

// The local asset origin: a URI scheme of our own, answered by AppOptions::assets.
// Pages there see location.origin == kAssetOrigin.
inline constexpr std::string_view kAssetScheme = "cvl-asset";
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kAssetOrigin = "cvl-asset://app";

// The web engine keeps the site pages' data in a folder of this name inside
// AppOptions::data_folder.
inline constexpr std::string_view kEngineDataFolder = "WebKitGTK";

// Initialises GTK on the calling thread, which becomes the UI thread (Run must be
// called on it). Fails when no display can be opened.
Result<std::unique_ptr<Application>> NewApplication(AppOptions opts, Executor& message_tasks,
                                                    Clock& clock);

// ResolveUrl: the address a window option's URL stands for (host/resolve_url.h).

// The per-user store: one small file per place under `folder`, written atomically.
std::unique_ptr<KeyValueStore> NewFileStore(std::string folder);

// One instance per user and key: a Unix socket in $XDG_RUNTIME_DIR (or a private
// folder under /tmp). The first holder listens; a later one hands over its arguments.
class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  ~SingleInstance();
  // How long a later start waits for the running instance at each step of the
  // hand-over before it gives up on an instance that hangs.
  static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

  // Becomes the running instance (returns it, listening, with `on_second` called on a
  // thread of its own for each later start) or, when another instance runs, hands it
  // `args` and `cwd` and returns null. An instance that takes the connection but does
  // not read the arguments within `answer_timeout` makes this an error.
  static Result<std::unique_ptr<SingleInstance>> Acquire(
      std::string_view key, const std::vector<std::string>& args, const std::string& cwd,
      Handler on_second, std::chrono::milliseconds answer_timeout = kAnswerTimeout);
  // Where the socket for `key` lives.
  static Result<std::string> SocketPath(std::string_view key);

 private:
  SingleInstance() = default;
  void Serve();
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  Handler on_second_;
  std::thread thread_;
};

}  // namespace cvl::host::gtk
