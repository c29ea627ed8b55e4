#pragma once
// The single way in for page messages and the single way out for what the shell
// writes into bridge pages.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/url.h"
#include "bridge/channel.h"
#include "bridge/protocol/commands.h"
#include "bridge/refusals.h"
#include "host/host.h"

namespace cvl::bridge {

class Bridge;

// Where snapshots come from (the shell status). The bridge registers itself with it
// so that state publications reach the pages.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The snapshot for a window kind ("main", "ball", "quick", "extra"; empty for none).
  virtual Body Snapshot(std::string_view window_kind) = 0;
  virtual void AttachBridge(Bridge* bridge) = 0;
};

using HandshakeWatcher = std::function<void(bool verified)>;

class Bridge {
 public:
  // Fills the hello and bye slots itself, builds the command table and registers with
  // `status`. Fails when a slot has no handler. With a clock, refusals are logged
  // within bounds (RefusalLog); without one, each gets its record.
  static Result<std::unique_ptr<Bridge>> New(std::string start_origin, SnapshotSource* status,
                                             protocol::Handlers handlers, Logger* log,
                                             Clock* clock = nullptr);
  ~Bridge();

  void Receive(const std::shared_ptr<host::Window>& window, std::string_view message,
               const std::optional<host::OriginInfo>& origin) EXCLUDES(mu_);
  bool Emit(const std::shared_ptr<host::Window>& window, std::string_view name, Body body)
      EXCLUDES(mu_);
  void WatchHandshake(const std::string& window, HandshakeWatcher watcher) EXCLUDES(mu_);
  void Forget(const std::string& name) EXCLUDES(mu_);
  // The window's page is gone without saying bye (its web process ended): as on bye,
  // the channel waits for a new hello and the window's handshake watcher hears false.
  void PageGone(const std::string& name) EXCLUDES(mu_);
  // Sends every channel the snapshot of its kind as the event "state".
  void broadcastState() EXCLUDES(mu_);

  std::int64_t rejected() const { return rejected_.load(); }
  // Whether both origins are the start origin. They are origins as the engine gives
  // them ("https://host[:port]"); "null", an opaque origin, never is.
  bool IsTrustedOrigin(std::string_view origin, std::string_view top) const;
  // The same for everything the host says of a message: the frame, the top-level
  // document and every document in between.
  bool IsTrustedSender(const host::OriginInfo& origin) const;

 private:
  Bridge(std::string start_origin, SnapshotSource* status, Logger* log, Clock* clock);
  bool isStartOrigin(std::string_view origin) const;
  std::shared_ptr<PageChannel> channelFor(const std::shared_ptr<host::Window>& window,
                                          protocol::Window kind) EXCLUDES(mu_);
  std::shared_ptr<PageChannel> findChannel(const std::string& name) EXCLUDES(mu_);
  HandshakeWatcher watcherFor(const std::string& name) EXCLUDES(mu_);
  void reject(std::string_view reason, const std::string& window,
              const std::optional<host::OriginInfo>& origin, std::size_t bytes);
  Result<Body> hello(const std::string& window, const protocol::HelloArgs& args);
  Result<Body> bye(const std::string& window);
  // A new document came into the window: the channel starts over as after a bye.
  void pageChanged(const std::string& window) EXCLUDES(mu_);

  const std::string startOrigin_;
  std::optional<Url> start_;  // parsed once; none when the start origin does not parse
  SnapshotSource* const status_;
  Logger* const log_;
  protocol::CommandTable table_;
  const std::shared_ptr<RefusalLog> refusals_;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<PageChannel>, std::less<>> channels_ GUARDED_BY(mu_);
  // The page-load listener each channel put on its window.
  std::map<std::string, host::ListenerId, std::less<>> pageListeners_ GUARDED_BY(mu_);
  std::map<std::string, HandshakeWatcher, std::less<>> watchers_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> rejected_{0};
};

}  // namespace cvl::bridge
