#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "bridge/protocol/message.h"
#include "bridge/protocol/rules.h"
#include "host/host.h"

namespace cvl::bridge {

using protocol::Body;

// The script that hands one reply or event to the page's receiver.
std::string script(std::string_view json);

// What the shell knows of the page loaded in one bridge window: whether it has said
// hello, the identifier it gave, and the events waiting for it.
class PageChannel {
 public:
  PageChannel(std::shared_ptr<host::Window> window, protocol::Window kind, Logger* log)
      : window_(std::move(window)), kind_(kind), log_(log) {}

  protocol::Window kind() const { return kind_; }
  const std::shared_ptr<host::Window>& window() const { return window_; }

  void Verify(std::string page_id) EXCLUDES(mu_);
  // Returns whether the page had said hello.
  bool Reset() EXCLUDES(mu_);
  // A new document replaced the page: as Reset, and what was written for the page
  // before is not written any more. Returns whether the page had said hello.
  bool NewDocument() EXCLUDES(mu_);
  // Which document the channel is on, counted from zero.
  std::uint64_t Document() EXCLUDES(mu_);
  bool isVerifiedNow() EXCLUDES(mu_);
  std::string PageID() EXCLUDES(mu_);

  // Writes one reply, then, right after a hello, every event that waited for it. The
  // reply is for the message of `document`: once another document has come, it is
  // dropped.
  void Reply(std::int64_t id, Body body, const Error* error, std::uint64_t document) EXCLUDES(mu_);
  // Writes or queues one event. False when the page has not said hello.
  bool Send(std::string_view name, Body body) EXCLUDES(mu_);

 private:
  struct pendingEvent {
    std::string name;
    Body body;
  };
  void queueLocked(std::string_view name, Body body) REQUIRES(mu_);
  std::string eventScriptLocked(std::string_view name, const Body& body) REQUIRES(mu_);
  void writeLocked(std::string s) REQUIRES(mu_);
  // Hands what waits in the outbox to the window, in the order it was written; one
  // thread at a time does so, and a thread that finds another at it leaves its scripts
  // to that one.
  void flush() EXCLUDES(mu_);

  const std::shared_ptr<host::Window> window_;
  const protocol::Window kind_;
  Logger* const log_;

  Mutex mu_;
  bool isVerified_ GUARDED_BY(mu_) = false;
  bool isAwaitingReply_ GUARDED_BY(mu_) = false;
  std::string pageID_ GUARDED_BY(mu_);
  std::uint64_t document_ GUARDED_BY(mu_) = 0;
  std::vector<pendingEvent> pending_ GUARDED_BY(mu_);
  // Scripts are made under the lock but run outside it, so two threads could hand
  // them to the window reversed (an older snapshot over a newer one): they wait here.
  std::vector<std::string> outbox_ GUARDED_BY(mu_);
  bool isWriting_ GUARDED_BY(mu_) = false;
};

}  // namespace cvl::bridge
