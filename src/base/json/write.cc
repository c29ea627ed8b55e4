#include "base/json/write.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace cvl::json {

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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Double(double v) {
  Sep();
  if (!std::isfinite(v)) {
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
  if (json.empty()) {
    *out_ += "null";
  } else {
    out_->append(json);
  }
  need_comma_ = true;
  return *this;
}

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0, run = 0;
  auto flush = [&](size_t upto) {
    out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      run = ++i;
      continue;
    }
    auto [cp, n] = utf8::Decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      flush(i);
      out += utf8::kReplacement;
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" reads better as "1e-7".
    auto e = s.find('e');
    if (e != std::string_view::npos && s.size() - e == 4 && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

}  // namespace cvl::json
