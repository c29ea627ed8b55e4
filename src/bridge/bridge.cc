/*
 * Carries messages from bridge pages to the command handlers, and replies and events back to the
 * pages. Receive checks size, sender, envelope, window name and handshake, in that order, before a
 * command is looked up and run; the answer leaves through the window's PageChannel, made on first
 * use. Channels, page-load listeners and handshake watchers are kept by window name under mu_,
 * which is released before scripts run, watchers are called or listeners are added or removed. A
 * hello verifies a channel; a bye, a lost page or a new document takes that back.
 */
#include "bridge/bridge.h"

namespace cvl::bridge {

using protocol::Window;

namespace {

// The reason of a refusal without its details: what its log records are bounded by.
std::string refusalKind(std::string_view reason) {
  // These two reasons end in text that differs from message to message. Cut to the head,
  // "未握手的页面发来命令 title.set" and the same refusal of another command count as one kind.
  for (std::string_view head :
       {std::string_view("不是合格的命令"), std::string_view("未握手的页面发来命令")}) {
    if (reason.substr(0, head.size()) == head) return std::string(head);
  }
  return std::string(reason);
}

}  // namespace

Bridge::Bridge(std::string start_origin, SnapshotSource* status, Logger* log, Clock* clock)
    : startOrigin_(std::move(start_origin)),
      status_(status),
      log_(log),
      refusals_(RefusalLog::New(log, clock)) {
  auto u = ParseUrl(startOrigin_);
  // While start_ is empty isStartOrigin is false for every origin, so no message gets past the
  // sender check.
  if (u.ok()) start_ = std::move(u.value());
}

// The page-load listeners capture `this`, so they must be off their windows before the members go.
// They are gathered under the lock and removed outside it.
Bridge::~Bridge() {
  std::vector<std::pair<std::shared_ptr<host::Window>, host::ListenerId>> listening;
  {
    MutexLock l(mu_);
    for (auto& [name, id] : pageListeners_) {
      if (auto it = channels_.find(name); it != channels_.end())
        listening.emplace_back(it->second->window(), id);
    }
  }
  for (auto& [w, id] : listening) w->RemoveListener(id);
}

Result<std::unique_ptr<Bridge>> Bridge::New(std::string start_origin, SnapshotSource* status,
                                            protocol::Handlers handlers, Logger* log,
                                            Clock* clock) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Bridge> b(new Bridge(std::move(start_origin), status, log, clock));
  Bridge* self = b.get();
  // Overwrites any hello or bye the caller filled in. The raw pointer is enough because the table
  // holding these handlers is a member of the same bridge.
  handlers.hello = [self](const std::string& w, const protocol::HelloArgs& a) {
    return self->hello(w, a);
  };
  handlers.bye = [self](const std::string& w, const protocol::NoArgs&) { return self->bye(w); };
  auto table = protocol::NewCommandTable(handlers);
  if (!table.ok()) return table.error();
  b->table_ = std::move(table.value());
  // Comes last, so the source is not handed a bridge that a failed table would destroy at once.
  if (status) status->AttachBridge(self);
  return b;
}

bool Bridge::isStartOrigin(std::string_view origin) const {
  if (!start_) return false;
  // The common case, the start origin spelled exactly as configured, needs no parse.
  if (origin == startOrigin_ && !start_->has_user && !start_->IsOpaque() && !start_->host.empty())
    return true;
  return IsSameOrigin(*start_, origin);
}

bool Bridge::IsTrustedOrigin(std::string_view origin, std::string_view top) const {
  return isStartOrigin(origin) && isStartOrigin(top);
}

bool Bridge::IsTrustedSender(const host::OriginInfo& origin) const {
  if (!IsTrustedOrigin(origin.origin, origin.top_origin)) return false;
  // A start-origin page inside another site's frame is that site's to steer.
  if (origin.is_main_frame != origin.ancestor_origins.empty()) return false;
  for (const std::string& a : origin.ancestor_origins) {
    if (!isStartOrigin(a)) return false;
  }
  return true;
}

void Bridge::reject(std::string_view reason, const std::string& window,
                    const std::optional<host::OriginInfo>& origin, std::size_t bytes) {
  // Counted before the log limit is asked, so rejected_total also covers refusals that got no
  // record.
  std::int64_t total = ++rejected_;
  if (!log_ || !refusals_->Admit(window, refusalKind(reason))) return;
  std::string sender = origin ? Shortened(origin->source, kLoggedAddressBytes) : std::string();
  std::string top = origin ? Shortened(origin->top_source, kLoggedAddressBytes) : std::string();
  log_->Warn("桥接丢弃消息", {{"reason", reason},
                              {"window", window},
                              {"sender", sender},
                              {"top", top},
                              {"bytes", static_cast<std::int64_t>(bytes)},
                              {"rejected_total", total}});
}

std::shared_ptr<PageChannel> Bridge::channelFor(const std::shared_ptr<host::Window>& window,
                                                Window kind) {
  std::shared_ptr<PageChannel> ch;
  {
    MutexLock l(mu_);
    auto it = channels_.find(window->name());
    if (it != channels_.end()) return it->second;
    ch = std::make_shared<PageChannel>(window, kind, log_);
    channels_.emplace(window->name(), ch);
  }
  // Whatever the page was told belongs to its document; the next document starts
  // over. The listener is added outside the lock: the host may call it at once.
  std::weak_ptr<PageChannel> weak = ch;
  // The listener holds the channel weakly: the channel owns the window, so a strong reference kept
  // by that window would hold both alive.
  host::ListenerId id =
      window->OnPageLoad([this, weak, name = window->name()](const host::PageLoad& load) {
        if (load.kind != host::PageLoad::Kind::Committed) return;
        auto live = weak.lock();
        // After Forget the same name may have a new channel. A listener of the old one must not
        // reset it, hence the comparison and not just the lock().
        if (live && live == findChannel(name)) pageChanged(name);
      });
  bool kept;
  {
    // Forget may have run since the first locked section, when there was no listener id for it to
    // find. In that case the id is not stored and the listener is taken off here.
    MutexLock l(mu_);
    auto it = channels_.find(window->name());
    kept = it != channels_.end() && it->second == ch;
    if (kept) pageListeners_[window->name()] = id;
  }
  if (!kept) window->RemoveListener(id);
  return ch;
}

std::shared_ptr<PageChannel> Bridge::findChannel(const std::string& name) {
  MutexLock l(mu_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

// Returns a copy, so the watcher runs without mu_ and may call back into the bridge.
HandshakeWatcher Bridge::watcherFor(const std::string& name) {
  MutexLock l(mu_);
  auto it = watchers_.find(name);
  return it == watchers_.end() ? nullptr : it->second;
}

void Bridge::Receive(const std::shared_ptr<host::Window>& window, std::string_view message,
                     const std::optional<host::OriginInfo>& origin) {
  const std::string& name = window->name();
  // Size is tested before anything is parsed, so an over-long message costs no more than its
  // refusal.
  if (message.size() > protocol::kMaxMessageBytes)
    return reject("消息超长", name, origin, message.size());
  if (!origin || !IsTrustedSender(*origin)) return reject("来源不符", name, origin, message.size());
  auto env = protocol::ParseEnvelope(message);
  if (!env.ok()) {
    std::string reason = "不是合格的命令：" + env.error().text();
    return reject(reason, name, origin, message.size());
  }
  auto kind = protocol::WindowOf(name);
  if (!kind) return reject("窗口名不认识", name, origin, message.size());
  std::shared_ptr<PageChannel> ch = channelFor(window, *kind);
  // Read before the handler runs. If a new document arrives meanwhile, the numbers differ and
  // PageChannel::Reply drops the answer.
  const std::uint64_t document = ch->Document();
  if (env->cmd != "hello" && !ch->isVerifiedNow()) {
    std::string reason = "未握手的页面发来命令 " + env->cmd;
    return reject(reason, name, origin, message.size());
  }
  // An unknown command and one this kind of window may not send get the same failure reply.
  const protocol::Command* cmd = table_.Lookup(env->cmd);
  if (!cmd || !cmd->AllowedFrom(*kind)) {
    Error e = protocol::MakeFailure(protocol::kCodeUnknownCommand, protocol::kMsgUnknownCommand);
    return ch->Reply(env->id, Body::Null(), &e, document);
  }
  // Decoding failures (70102) and handler errors both end up as the failure reply.
  const json::Node* args = env->args_node ? &env->doc.at(env->args_node) : nullptr;
  auto body = cmd->Run(*kind, name, env->doc, args);
  if (!body.ok()) return ch->Reply(env->id, Body::Null(), &body.error(), document);
  ch->Reply(env->id, std::move(body.value()), nullptr, document);
}

Result<Body> Bridge::hello(const std::string& window, const protocol::HelloArgs& args) {
  std::shared_ptr<PageChannel> ch = findChannel(window);
  if (!ch) return Error("没有这个窗口的通道");
  ch->Verify(args.page_id);
  // Runs after Verify and before the snapshot: events the watcher emits to this window wait in the
  // channel for the hello reply, and the snapshot is taken after whatever the watcher changed.
  if (HandshakeWatcher w = watcherFor(window)) w(true);
  if (!status_) return Body::Null();
  return status_->Snapshot(protocol::WindowName(ch->kind()));
}

Result<Body> Bridge::bye(const std::string& window) {
  // Resets the channel without moving to another document, so Receive can still deliver the reply
  // to this bye.
  PageGone(window);
  return Body::Null();
}

void Bridge::PageGone(const std::string& name) {
  if (std::shared_ptr<PageChannel> ch = findChannel(name)) ch->Reset();
  // Told even when there is no channel or no hello came before, unlike in pageChanged; a watcher
  // must accept a repeated false.
  if (HandshakeWatcher w = watcherFor(name)) w(false);
}

void Bridge::pageChanged(const std::string& window) {
  std::shared_ptr<PageChannel> ch = findChannel(window);
  // Only a page that had said hello has anything to take back; its window hears of
  // the leave as of a bye.
  if (!ch || !ch->NewDocument()) return;
  if (HandshakeWatcher w = watcherFor(window)) w(false);
}

// The first event for a window creates its channel, so it can wait there for the hello. False
// therefore does not always mean that the event is lost.
bool Bridge::Emit(const std::shared_ptr<host::Window>& window, std::string_view name, Body body) {
  auto kind = protocol::WindowOf(window->name());
  if (!kind) {
    if (log_) log_->Error("给不认识的窗口推事件", {{"window", window->name()}, {"event", name}});
    return false;
  }
  return channelFor(window, *kind)->Send(name, std::move(body));
}

void Bridge::WatchHandshake(const std::string& window, HandshakeWatcher watcher) {
  MutexLock l(mu_);
  // One watcher per window name: a later one replaces the earlier.
  watchers_[window] = std::move(watcher);
}

void Bridge::Forget(const std::string& name) {
  std::shared_ptr<PageChannel> ch;
  std::optional<host::ListenerId> id;
  {
    MutexLock l(mu_);
    if (auto it = channels_.find(name); it != channels_.end()) ch = it->second;
    if (auto it = pageListeners_.find(name); it != pageListeners_.end()) {
      id = it->second;
      pageListeners_.erase(it);
    }
    channels_.erase(name);
    watchers_.erase(name);
  }
  // `ch` keeps the channel, and with it the window, alive after the erase. Without an id there is
  // nothing to remove: channelFor then sees that its channel is gone and removes the listener
  // itself.
  if (ch && id) ch->window()->RemoveListener(*id);
  refusals_->Forget(name);
}

void Bridge::broadcastState() {
  // A copy of the list, since Snapshot and Send must run without mu_; the shared pointers keep a
  // channel alive if it is forgotten meanwhile.
  std::vector<std::shared_ptr<PageChannel>> list;
  {
    MutexLock l(mu_);
    list.reserve(channels_.size());
    for (auto& [n, ch] : channels_) list.push_back(ch);
  }
  if (!status_) return;
  for (auto& ch : list) ch->Send("state", status_->Snapshot(protocol::WindowName(ch->kind())));
}

}  // namespace cvl::bridge
