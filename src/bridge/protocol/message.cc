#include "bridge/protocol/message.h"

namespace cvl::bridge::protocol {

namespace {

Error EnvelopeError(std::string text) { return Error(std::move(text)).Wrap("信封不合格"); }

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return Error("消息 " + std::to_string(text.size()) + " 字节，超过上限");
  }
  size_t end = 0;
  auto doc = json::Doc::ParseFirst(text, &end);
  if (!doc.ok()) return doc.error().Wrap("信封不合格");
  const json::Doc& d = doc.value();
  if (d.root().kind != json::Kind::Object) return EnvelopeError("not a JSON object");

  Envelope env;
  std::string bad;  // the first member that failed, with why
  d.ForEachChild(d.root(), [&](const json::Node& m) {
    if (!bad.empty()) return;
    std::string_view key = d.key(m);
    auto wrong = [&] { bad = "member \"" + std::string(key) + "\" has the wrong type"; };
    if (json::EqualFold(key, "v") || json::EqualFold(key, "id")) {
      std::int64_t& slot = json::EqualFold(key, "v") ? env.v : env.id;
      if (m.kind == json::Kind::Null) return;
      if (m.kind != json::Kind::Number || !json::ParseInt64(d.str(m), slot)) wrong();
    } else if (json::EqualFold(key, "cmd")) {
      if (m.kind == json::Kind::Null) return;
      if (m.kind != json::Kind::String) return wrong();
      env.cmd.assign(d.str(m));
    } else if (json::EqualFold(key, "args")) {
      env.args.assign(d.raw(m));
    } else {
      bad = "unknown member \"" + std::string(key) + "\"";
    }
  });
  if (!bad.empty()) return EnvelopeError(std::move(bad));
  if (json::StartsValue(text, end)) return Error("信封后面还有多余内容");
  if (env.v != 1 || env.id <= 0 || env.cmd.empty()) return Error("信封缺版本、编号或命令名");
  return env;
}

void Presence::Set(std::string_view name, bool present) {
  for (auto& [n, p] : members_) {
    if (n == name) {
      p = present;
      return;
    }
  }
  members_.emplace_back(std::string(name), present);
}

bool Presence::Has(std::string_view name) const {
  for (const auto& [n, p] : members_)
    if (n == name) return p;
  return false;
}

namespace detail {

bool ParseArgs(std::string_view raw, json::Doc* doc, StrictResult* out) {
  std::string_view text = json::TrimSpace(raw);
  if (text.empty() || text == "null") text = "{}";
  auto parsed = json::Doc::Parse(text);
  if (!parsed.ok() || parsed->root().kind != json::Kind::Object) {
    out->fields = {"args"};
    return false;
  }
  *doc = std::move(parsed.value());
  const json::Doc& d = *doc;
  d.ForEachChild(d.root(), [&](const json::Node& m) {
    out->presence.Set(d.key(m), m.kind != json::Kind::Null);
  });
  return true;
}

void FinishDecode(json::DecodeFault fault, std::string field, StrictResult* out) {
  if (fault == json::DecodeFault::None) return;
  out->presence = Presence();
  out->fields = {field.empty() ? std::string("args") : std::move(field)};
}

}  // namespace detail

Reply NewReply(std::string page_id, std::int64_t id, Body body, const Error* error) {
  Reply r;
  r.page_id = std::move(page_id);
  r.id = id;
  if (!error) {
    r.success = true;
    r.body = std::move(body);
    return r;
  }
  Failure fallback;
  const Failure* f = error->failure();
  if (!f) {
    fallback = Failure{kCodeFailed, error->text(), {}};
    f = &fallback;
  }
  r.code = f->code;
  r.msg = f->msg;
  if (f->code == kCodeBadArgs) {
    std::string b;
    json::Writer w(b);
    w.BeginObject().Key("fields").BeginArray();
    for (const auto& name : f->fields) w.String(name);
    w.EndArray().EndObject();
    r.body = Body{std::move(b)};
  }
  return r;
}

Event NewEvent(std::string page_id, std::string name, Body body) {
  return Event{std::move(page_id), std::move(name), std::move(body)};
}

void WriteReply(std::string& out, const Reply& r) {
  json::Writer w(out);
  w.BeginObject()
      .Key("type").String("reply")
      .Key("page_id").String(r.page_id)
      .Key("id").Int(r.id)
      .Key("success").Bool(r.success)
      .Key("code").Int(r.code)
      .Key("msg").String(r.msg)
      .Key("body").RawValue(r.body.json)
      .EndObject();
}

void WriteEvent(std::string& out, const Event& e) {
  json::Writer w(out);
  w.BeginObject()
      .Key("type").String("event")
      .Key("page_id").String(e.page_id)
      .Key("name").String(e.name)
      .Key("body").RawValue(e.body.json)
      .EndObject();
}

}  // namespace cvl::bridge::protocol
