/*
 * Appends compact JSON to the string behind out_. Each value or key first goes through Sep, which
 * settles the comma, and a finished value marks that its next sibling needs one. Two flags do
 * without a stack, because a closed container is simply a finished value of its parent. Nesting is
 * not checked, so the caller must pair the Begin and End calls.
 */
#include "base/json/write.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace cvl::json {

// For {"a":1,"b":2}, the first key sets after_key_, 1 clears it without a comma and sets
// need_comma_, and the second key then writes the comma.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) *out_ += ',';
}

Writer& Writer::BeginObject() {
  Sep();
  *out_ += '{';
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  *out_ += '}';
  need_comma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  *out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  *out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendString(*out_, k);
  *out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Sep();
  AppendString(*out_, s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Int(std::int64_t v) {
  Sep();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Double(double v) {
  Sep();
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity; null keeps the text well formed while failed_ records the loss.
    failed_ = true;
    *out_ += "null";
  } else {
    AppendDouble(*out_, v);
  }
  need_comma_ = true;
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  *out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}
Writer& Writer::Null() {
  Sep();
  *out_ += "null";
  need_comma_ = true;
  return *this;
}
Writer& Writer::RawValue(std::string_view json) {
  Sep();
  // Empty text would leave a key without a value. Other text goes in unchecked, so it must already
  // be valid JSON.
  if (json.empty()) {
    *out_ += "null";
  } else {
    out_->append(json);
  }
  need_comma_ = true;
  return *this;
}

namespace {

// Bytes that end a plain run: controls, the quote, the backslash, "<", ">", "&" and
// every non-ASCII byte (checked for invalid UTF-8 and U+2028/U+2029).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] =
        c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Bytes from run up to i are plain and not yet copied; each special byte flushes them and
  // restarts run behind itself.
  size_t i = 0, run = 0, n = s.size();
  for (;;) {
    while (i < n && !kSpecial[p[i]]) ++i;
    out.append(s.data() + run, i - run);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      run = ++i;
      continue;
    }
    auto [cp, len] = utf8::Decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      out += utf8::kReplacement;
      // Skips a single byte, so decoding resumes at the very next one and valid text after it
      // survives.
      run = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Legal inside JSON strings, but older JavaScript treats both as line ends.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      run = i;
    } else {
      out.append(s.data() + i, len);  // valid text stays as it is
      i += len;
      run = i;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it would pass the < 1e-6 test. The limits also keep fixed notation
  // short enough for buf: 1e20 has 21 digits.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" reads better as "1e-7".
    auto e = s.find('e');
    // Matches "e", a sign and two digits with a leading zero. In "1e-07" e is 1 and 5 - 1 == 4, so
    // "1e-" and "7" are joined; "1e+21" stays.
    if (e != std::string_view::npos && s.size() - e == 4 && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

}  // namespace cvl::json
