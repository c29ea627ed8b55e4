/*
 * Turns replies and events into script calls and runs them in one window in the order they were
 * written. Reply and Send build the scripts under mu_ and put them in outbox_; flush then runs
 * them outside the lock. Verify opens the channel but holds events in pending_ until the next
 * reply is written, while Reset and NewDocument close it again.
 */
#include "bridge/channel.h"

#include <algorithm>

namespace cvl::bridge {

namespace {
// The part before "receive" makes the script do nothing on a page without the receiver object. The
// caller adds the JSON and the closing parenthesis.
constexpr std::string_view kScriptHead = "window.__cvlDesktop&&window.__cvlDesktop.receive(";
}

std::string script(std::string_view json) {
  std::string s;
  s.reserve(kScriptHead.size() + json.size() + 1);
  s.append(kScriptHead);
  s.append(json);
  s += ')';
  return s;
}

void PageChannel::Verify(std::string page_id) {
  MutexLock l(mu_);
  isVerified_ = true;
  // Makes Send queue its events until the hello has been answered, so the page sees the reply
  // first.
  isAwaitingReply_ = true;
  pageID_ = std::move(page_id);
}

// Keeps the page id, the document number and the outbox, so a bye can still be answered.
bool PageChannel::Reset() {
  MutexLock l(mu_);
  bool was = isVerified_;
  isVerified_ = false;
  isAwaitingReply_ = false;
  return was;
}

bool PageChannel::NewDocument() {
  MutexLock l(mu_);
  bool was = isVerified_;
  // From here on replies that carry the earlier number are dropped. Events in pending_ stay and go
  // to the next page that says hello.
  ++document_;
  isVerified_ = false;
  isAwaitingReply_ = false;
  outbox_.clear();  // written for the page that left
  return was;
}

std::uint64_t PageChannel::Document() {
  MutexLock l(mu_);
  return document_;
}

bool PageChannel::isVerifiedNow() {
  MutexLock l(mu_);
  return isVerified_;
}

std::string PageChannel::PageID() {
  MutexLock l(mu_);
  return pageID_;
}

void PageChannel::writeLocked(std::string s) {
  // An empty string stands for a message that could not be encoded.
  if (!s.empty()) outbox_.push_back(std::move(s));
}

void PageChannel::flush() {
  std::vector<std::string> batch;
  {
    MutexLock l(mu_);
    // This also ends a nested call: if RunScript leads back into Send, the outer loop picks up the
    // new script.
    if (isWriting_ || outbox_.empty()) return;
    isWriting_ = true;
  }
  for (;;) {
    {
      MutexLock l(mu_);
      batch.clear();
      batch.swap(outbox_);
      // The empty test and the flag change share one lock. A script added before it is taken by
      // this loop; one added after it finds isWriting_ false and is run by its own thread.
      if (batch.empty()) {
        isWriting_ = false;
        return;
      }
    }
    for (const std::string& s : batch) window_->RunScript(s);
  }
}

// A body that could not be encoded is logged and nothing is written.
static bool Encodable(Logger* log, const Body& body) {
  if (!body.invalid) return true;
  if (log) log->Error("桥接消息编码失败", {{"error", "json: unsupported value"}});
  return false;
}

std::string PageChannel::eventScriptLocked(std::string_view name, const Body& body) {
  if (!Encodable(log_, body)) return {};
  std::string s;
  s.reserve(kScriptHead.size() + 80 + pageID_.size() + name.size() + body.json.size());
  s += kScriptHead;
  protocol::WriteEvent(s, pageID_, name, body);
  s += ')';
  return s;
}

void PageChannel::Reply(std::int64_t id, Body body, const Error* error, std::uint64_t document) {
  {
    std::string reply;
    MutexLock l(mu_);
    if (document != document_) return;  // the page that asked is gone
    protocol::Reply r = protocol::NewReply(pageID_, id, std::move(body), error);
    if (Encodable(log_, r.body)) {
      reply.reserve(kScriptHead.size() + 112 + r.page_id.size() + r.msg.size() +
                    r.body.json.size());
      reply += kScriptHead;
      protocol::WriteReply(reply, r);
      reply += ')';
    }
    writeLocked(std::move(reply));
    // Done even when the reply itself could not be encoded; otherwise the events would go on
    // waiting.
    if (isAwaitingReply_) {
      for (const pendingEvent& e : pending_) writeLocked(eventScriptLocked(e.name, e.body));
      pending_.clear();
      isAwaitingReply_ = false;
    }
  }
  flush();
}

void PageChannel::queueLocked(std::string_view name, Body body) {
  // Only the newest event of a name waits, and it goes to the back: a, b, a leaves b, a.
  std::erase_if(pending_, [name](const pendingEvent& e) { return e.name == name; });
  pending_.push_back({std::string(name), std::move(body)});
}

bool PageChannel::Send(std::string_view name, Body body) {
  {
    MutexLock l(mu_);
    if (!isVerified_) {
      // "state" is not kept, because the hello reply brings a snapshot of its own when there is a
      // source.
      if (name != "state") queueLocked(name, std::move(body));
      return false;
    }
    if (isAwaitingReply_) {
      queueLocked(name, std::move(body));
      return true;
    }
    writeLocked(eventScriptLocked(name, body));
  }
  flush();
  return true;
}

}  // namespace cvl::bridge
