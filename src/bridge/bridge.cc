#include "bridge/bridge.h"

namespace cvl::bridge {

using protocol::Window;

Bridge::Bridge(std::string start_origin, SnapshotSource* status, Logger* log)
    : startOrigin_(std::move(start_origin)), status_(status), log_(log) {
  auto u = ParseUrl(startOrigin_);
  if (u.ok()) start_ = std::move(u.value());
}

Result<std::unique_ptr<Bridge>> Bridge::New(std::string start_origin, SnapshotSource* status,
                                            protocol::Handlers handlers, Logger* log) {
  std::unique_ptr<Bridge> b(new Bridge(std::move(start_origin), status, log));
  Bridge* self = b.get();
  handlers.hello = [self](const std::string& w, const protocol::HelloArgs& a) { return self->hello(w, a); };
  handlers.bye = [self](const std::string& w, const protocol::NoArgs&) { return self->bye(w); };
  auto table = protocol::NewCommandTable(handlers);
  if (!table.ok()) return table.error();
  b->table_ = std::move(table.value());
  if (status) status->AttachBridge(self);
  return b;
}

bool Bridge::IsTrustedOrigin(std::string_view origin, std::string_view top) const {
  if (!start_) return false;
  auto same = [this](std::string_view o) {
    // The common case, the start origin spelled exactly as configured, needs no parse.
    if (o == startOrigin_ && !start_->has_user && !start_->IsOpaque() && !start_->host.empty())
      return true;
    return IsSameOrigin(*start_, o);
  };
  return same(origin) && same(top);
}

void Bridge::reject(std::string_view reason, const std::string& window,
                    const std::optional<host::OriginInfo>& origin, std::size_t bytes) {
  std::int64_t total = ++rejected_;
  if (!log_) return;
  std::string_view sender = origin ? std::string_view(origin->source) : std::string_view();
  std::string_view top = origin ? std::string_view(origin->top_source) : std::string_view();
  log_->Warn("桥接丢弃消息", {{"reason", reason},
                              {"window", window},
                              {"sender", sender},
                              {"top", top},
                              {"bytes", static_cast<std::int64_t>(bytes)},
                              {"rejected_total", total}});
}

std::shared_ptr<PageChannel> Bridge::channelFor(const std::shared_ptr<host::Window>& window,
                                                Window kind) {
  MutexLock l(mu_);
  auto it = channels_.find(window->name());
  if (it != channels_.end()) return it->second;
  auto ch = std::make_shared<PageChannel>(window, kind, log_);
  channels_.emplace(window->name(), ch);
  return ch;
}

std::shared_ptr<PageChannel> Bridge::findChannel(const std::string& name) {
  MutexLock l(mu_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

HandshakeWatcher Bridge::watcherFor(const std::string& name) {
  MutexLock l(mu_);
  auto it = watchers_.find(name);
  return it == watchers_.end() ? nullptr : it->second;
}

void Bridge::Receive(const std::shared_ptr<host::Window>& window, std::string_view message,
                     const std::optional<host::OriginInfo>& origin) {
  const std::string& name = window->name();
  if (message.size() > protocol::kMaxMessageBytes) return reject("消息超长", name, origin, message.size());
  if (!origin || !IsTrustedOrigin(origin->source, origin->top_source))
    return reject("来源不符", name, origin, message.size());
  auto env = protocol::ParseEnvelope(message);
  if (!env.ok()) {
    std::string reason = "不是合格的命令：" + env.error().text();
    return reject(reason, name, origin, message.size());
  }
  auto kind = protocol::WindowOf(name);
  if (!kind) return reject("窗口名不认识", name, origin, message.size());
  std::shared_ptr<PageChannel> ch = channelFor(window, *kind);
  if (env->cmd != "hello" && !ch->isVerifiedNow()) {
    std::string reason = "未握手的页面发来命令 " + env->cmd;
    return reject(reason, name, origin, message.size());
  }
  const protocol::Command* cmd = table_.Lookup(env->cmd);
  if (!cmd || !cmd->AllowedFrom(*kind)) {
    Error e = protocol::MakeFailure(protocol::kCodeUnknownCommand, protocol::kMsgUnknownCommand);
    return ch->Reply(env->id, Body::Null(), &e);
  }
  // Decoding failures (70102) and handler errors both end up as the failure reply.
  const json::Node* args = env->args_node ? &env->doc.at(env->args_node) : nullptr;
  auto body = cmd->Run(*kind, name, env->doc, args);
  if (!body.ok()) return ch->Reply(env->id, Body::Null(), &body.error());
  ch->Reply(env->id, std::move(body.value()), nullptr);
}

Result<Body> Bridge::hello(const std::string& window, const protocol::HelloArgs& args) {
  std::shared_ptr<PageChannel> ch = findChannel(window);
  if (!ch) return Error("没有这个窗口的通道");
  ch->Verify(args.page_id);
  if (HandshakeWatcher w = watcherFor(window)) w(true);
  if (!status_) return Body::Null();
  return status_->Snapshot(protocol::WindowName(ch->kind()));
}

Result<Body> Bridge::bye(const std::string& window) {
  PageGone(window);
  return Body::Null();
}

void Bridge::PageGone(const std::string& name) {
  if (std::shared_ptr<PageChannel> ch = findChannel(name)) ch->Reset();
  if (HandshakeWatcher w = watcherFor(name)) w(false);
}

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
  watchers_[window] = std::move(watcher);
}

void Bridge::Forget(const std::string& name) {
  MutexLock l(mu_);
  channels_.erase(name);
  watchers_.erase(name);
}

void Bridge::broadcastState() {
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
