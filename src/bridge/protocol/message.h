#pragma once
// The three message shapes of the page bridge (envelope, reply, event), the failure
// codes, and the strict decoding of a command's arguments. No state, no I/O.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/json/write.h"
#include "base/result.h"

namespace cvl::bridge::protocol {

inline constexpr std::size_t kMaxMessageBytes = 16384;

inline constexpr std::int64_t kCodeOK = 0;
inline constexpr std::int64_t kCodeUnknownCommand = 70101;
inline constexpr std::int64_t kCodeBadArgs = 70102;
inline constexpr std::int64_t kCodeFailed = 70103;
inline constexpr std::int64_t kCodeTooManyNotifications = 70104;
inline constexpr std::int64_t kCodeInstalling = 70105;

inline constexpr std::string_view kMsgUnknownCommand = "命令不认识或这个窗口不能用";
inline constexpr std::string_view kMsgBadArgs = "参数不合格";
inline constexpr std::string_view kMsgTooManyNotifications = "通知太频繁，稍后再弹";
inline constexpr std::string_view kMsgInstalling = "正在换新版";

// A failure with its code and message, as an error value.
inline Error MakeFailure(std::int64_t code, std::string_view msg,
                         std::vector<std::string> fields = {}) {
  return Error::FromFailure(Failure{code, std::string(msg), std::move(fields)});
}
inline Error BadArgs(std::vector<std::string> fields) {
  return MakeFailure(kCodeBadArgs, kMsgBadArgs, std::move(fields));
}

// A JSON value, already encoded. Empty text is null; `invalid` marks a value that
// could not be encoded (a number JSON cannot hold), which is logged and not sent.
struct Body {
  std::string json;
  bool invalid = false;

  static Body Null() { return {}; }
  // Takes what a writer produced.
  static Body From(json::Writer& w) { return {std::move(w.str()), w.failed()}; }
  bool operator==(const Body&) const = default;
};

// A parsed envelope. It views the message text it was parsed from, which must
// outlive it; the parsed document is kept so the arguments are not parsed twice.
struct Envelope {
  std::int64_t v = 0;
  std::int64_t id = 0;
  std::string cmd;
  std::string_view args;  // raw JSON text as sent; empty when absent
  json::Doc doc;
  std::uint32_t args_node = 0;  // the arguments' node in `doc`; 0 when absent
};

struct Reply {
  std::string page_id;
  std::int64_t id = 0;
  bool success = false;
  std::int64_t code = 0;
  std::string msg;
  Body body;
};

struct Event {
  std::string page_id;
  std::string name;
  Body body;
};

Result<Envelope> ParseEnvelope(std::string_view text);

// Member name (exactly as sent) to whether it carried a value other than null. It
// reads the arguments' object in its document, which must outlive it.
class Presence {
 public:
  Presence() = default;
  Presence(const json::Doc* doc, const json::Node* object) : doc_(doc), object_(object) {}
  bool Has(std::string_view name) const;

 private:
  const json::Doc* doc_ = nullptr;
  const json::Node* object_ = nullptr;
};

struct StrictResult {
  Presence presence;
  std::vector<std::string> fields;          // offending members; empty on success
  std::shared_ptr<const json::Doc> parsed;  // the document `presence` reads, when parsed here
};

namespace detail {
// A document holding an empty object: what absent and null arguments read as.
const json::Doc& EmptyObject();
}  // namespace detail

// Decodes arguments already parsed in `doc` (`args` null when absent) into the
// command's record, refusing unknown members. `doc` must outlive the result.
template <class T>
StrictResult decodeStrictNode(const json::Doc& doc, const json::Node* args, T& target) {
  StrictResult out;
  const json::Doc* d = &doc;
  if (!args || args->kind == json::Kind::Null) {
    d = &detail::EmptyObject();
    args = &d->root();
  }
  if (args->kind != json::Kind::Object) {
    out.fields = {"args"};
    return out;
  }
  json::DecodeContext cx(*d);
  json::DecodeInto(cx, *args, target);
  if (cx.fault != json::DecodeFault::None) {
    out.fields = {cx.field.empty() ? std::string("args") : std::move(cx.field)};
    return out;
  }
  out.presence = Presence(d, args);
  return out;
}

// Decodes a command's raw arguments into its record, refusing unknown members.
template <class T>
StrictResult decodeStrict(std::string_view raw, T& target) {
  std::string_view text = json::TrimSpace(raw);
  if (text.empty() || text == "null") text = "{}";
  auto parsed = json::Doc::Parse(text);
  if (!parsed.ok()) return StrictResult{{}, {"args"}, nullptr};
  // The presence map reads the document, so it goes where it will not move.
  auto doc = std::make_shared<const json::Doc>(std::move(parsed.value()));
  StrictResult out = decodeStrictNode(*doc, &doc->root(), target);
  if (out.fields.empty()) out.parsed = std::move(doc);
  return out;
}

Reply NewReply(std::string page_id, std::int64_t id, Body body, const Error* error);
Event NewEvent(std::string page_id, std::string name, Body body);

// Compact JSON of a reply or event, members in their fixed order.
void WriteReply(std::string& out, const Reply& r);
void WriteEvent(std::string& out, const Event& e);
void WriteEvent(std::string& out, std::string_view page_id, std::string_view name,
                const Body& body);

}  // namespace cvl::bridge::protocol
