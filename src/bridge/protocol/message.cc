/*
 * Turns a page's message text into an Envelope and turns replies and events back into JSON text.
 * ParseEnvelope checks only the outer shape; the arguments stay as raw text and a node index for
 * the strict decoding in message.h, whose Presence answers which members were really sent.
 * NewReply then folds a handler's body or error into one Reply, and the writers append to the
 * caller's string without clearing it.
 */
#include "bridge/protocol/message.h"

namespace cvl::bridge::protocol {

namespace {

Error EnvelopeError(std::string text) {
  return Error(std::move(text)).Wrap("信封不合格");
}

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view text) {
  // Checked before parsing, so an oversized message costs no parse. Exactly kMaxMessageBytes still
  // passes.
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
    // The walk goes on after a fault, so this keeps the first one from being overwritten.
    if (!bad.empty()) return;
    std::string_view key = d.key(m);
    auto wrong = [&] { bad = "member \"" + std::string(key) + "\" has the wrong type"; };
    // Names match without regard to case, so "ID" and "id" fill the same slot and the later one
    // wins.
    if (json::EqualFold(key, "v") || json::EqualFold(key, "id")) {
      std::int64_t& slot = json::EqualFold(key, "v") ? env.v : env.id;
      // Null leaves the slot as it was. With no other value sent that is 0, which the final check
      // refuses.
      if (m.kind == json::Kind::Null) return;
      if (m.kind != json::Kind::Number || !json::ParseInt64(d.str(m), slot)) wrong();
    } else if (json::EqualFold(key, "cmd")) {
      if (m.kind == json::Kind::Null) return;
      if (m.kind != json::Kind::String) return wrong();
      env.cmd.assign(d.str(m));
    } else if (json::EqualFold(key, "args")) {
      // Any JSON kind is accepted here; a non-object is refused later, when the command's
      // arguments are decoded.
      env.args = d.raw(m);
      env.args_node = d.index(m);
    } else {
      bad = "unknown member \"" + std::string(key) + "\"";
    }
  });
  if (!bad.empty()) return EnvelopeError(std::move(bad));
  if (json::StartsValue(text, end)) return Error("信封后面还有多余内容");
  if (env.v != 1 || env.id <= 0 || env.cmd.empty()) return Error("信封缺版本、编号或命令名");
  // Moved last because `d` refers to this document. args_node is an index, not a pointer, so it
  // stays right after the move.
  env.doc = std::move(doc.value());
  return env;
}

bool Presence::Has(std::string_view name) const {
  if (!doc_ || !object_) return false;
  bool present = false;  // a later duplicate decides
  doc_->ForEachChild(*object_, [&](const json::Node& m) {
    // Compares the exact spelling, unlike the envelope's members. {"path":"a","path":null} ends as
    // not present.
    if (doc_->key(m) == name) present = m.kind != json::Kind::Null;
  });
  return present;
}

namespace detail {

const json::Doc& EmptyObject() {
  // Static because a Presence keeps pointers into the document it reads, so this one must outlive
  // the call.
  static const json::Doc empty = json::Doc::Parse("{}").value();
  return empty;
}

}  // namespace detail

// A null `error` means success and leaves code at 0; otherwise `body` is dropped.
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
    // An error without a Failure inside still needs a code, so it gets the general one with its
    // own text as the message.
    fallback = Failure{kCodeFailed, error->text(), {}};
    f = &fallback;
  }
  r.code = f->code;
  r.msg = f->msg;
  // Only bad arguments carry a body, for example {"fields":["path"]}.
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

// The members' names and order never change, so they are written as fixed text.
void WriteReply(std::string& out, const Reply& r) {
  out.reserve(out.size() + 96 + r.page_id.size() + r.msg.size() + r.body.json.size());
  out += R"({"type":"reply","page_id":)";
  json::AppendString(out, r.page_id);
  out += R"(,"id":)";
  out += std::to_string(r.id);
  out += r.success ? R"(,"success":true,"code":)" : R"(,"success":false,"code":)";
  out += std::to_string(r.code);
  out += R"(,"msg":)";
  json::AppendString(out, r.msg);
  out += R"(,"body":)";
  // The body is already encoded, so it is inserted unescaped.
  out += r.body.json.empty() ? std::string_view("null") : std::string_view(r.body.json);
  out += '}';
}

void WriteEvent(std::string& out, const Event& e) {
  WriteEvent(out, e.page_id, e.name, e.body);
}

void WriteEvent(std::string& out, std::string_view page_id, std::string_view name,
                const Body& body) {
  out.reserve(out.size() + 64 + page_id.size() + name.size() + body.json.size());
  out += R"({"type":"event","page_id":)";
  json::AppendString(out, page_id);
  out += R"(,"name":)";
  json::AppendString(out, name);
  out += R"(,"body":)";
  out += body.json.empty() ? std::string_view("null") : std::string_view(body.json);
  out += '}';
}

}  // namespace cvl::bridge::protocol
