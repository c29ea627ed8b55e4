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
inline Error MakeFailure(std::int64_t code, std::string_view msg, std::vector<std::string> fields = {}) {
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

struct Envelope {
  std::int64_t v = 0;
  std::int64_t id = 0;
  std::string cmd;
  std::string args;  // raw JSON text as sent; empty when absent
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

// Member name (as sent) to whether it carried a value other than null.
class Presence {
 public:
  void Set(std::string_view name, bool present);
  bool Has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, bool>> members_;
};

struct StrictResult {
  Presence presence;
  std::vector<std::string> fields;  // offending members; empty on success
};

namespace detail {
// Parses the arguments as an object; on failure fills `fields` with "args".
bool ParseArgs(std::string_view raw, json::Doc* doc, StrictResult* out);
void FinishDecode(json::DecodeFault fault, std::string field, StrictResult* out);
}  // namespace detail

// Decodes a command's raw arguments into its record, refusing unknown members.
template <class T>
StrictResult decodeStrict(std::string_view raw, T& target) {
  StrictResult out;
  json::Doc doc;
  if (!detail::ParseArgs(raw, &doc, &out)) return out;
  std::string field;
  json::DecodeFault fault = json::Decode(doc, target, &field);
  detail::FinishDecode(fault, std::move(field), &out);
  return out;
}

Reply NewReply(std::string page_id, std::int64_t id, Body body, const Error* error);
Event NewEvent(std::string page_id, std::string name, Body body);

// Compact JSON of a reply or event, members in their fixed order.
void WriteReply(std::string& out, const Reply& r);
void WriteEvent(std::string& out, const Event& e);

}  // namespace cvl::bridge::protocol
