#pragma once
// Strict decoding of parsed JSON into plain records. A record describes its members
// once with CVL_JSON_FIELDS; decoding matches member names without regard to case,
// lets a later duplicate win, leaves a member sent as null untouched, refuses unknown
// members and names the member whose value has the wrong type.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/json.h"

namespace cvl::json {

// A value kept as the raw JSON text its sender wrote.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> MakeField(std::string_view name, M R::*m) {
  return {name, m};
}

// Specialised for each record by CVL_JSON_FIELDS.
template <class T>
struct Fields;

#define CVL_JSON_FIELD(R, name) ::cvl::json::MakeField(#name, &R::name)
#define CVL_JSON_FIELDS(R, ...)                                          \
  template <>                                                            \
  struct cvl::json::Fields<R> {                                          \
    static constexpr auto get() { return std::make_tuple(__VA_ARGS__); } \
  }

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::get())>> : std::true_type {};

enum class DecodeFault { None, Type, Unknown };

struct DecodeContext {
  explicit DecodeContext(const Doc& d) : doc(d) {}
  const Doc& doc;
  DecodeFault fault = DecodeFault::None;
  std::string field;           // the offending member
  std::string path;            // dotted path of the record member being decoded
  bool allow_unknown = false;  // ignore members the record does not have

  bool Fail(DecodeFault f, std::string name) {
    if (fault == DecodeFault::None) {
      fault = f;
      field = std::move(name);
    }
    return false;
  }
  bool TypeError() { return Fail(DecodeFault::Type, path); }
};

// Parses an integer literal; a fraction, an exponent or an out-of-range value fails.
inline bool ParseInt64(std::string_view lit, std::int64_t& out) {
  for (char c : lit)
    if (c == '.' || c == 'e' || c == 'E') return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

inline bool ParseDouble(std::string_view lit, double& out) {
  std::string s(lit);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  return !std::isinf(out);
}

template <class T>
bool DecodeInto(DecodeContext& cx, const Node& n, T& out);

inline bool DecodeValue(DecodeContext& cx, const Node& n, std::string& out) {
  if (n.kind != Kind::String) return cx.TypeError();
  out.assign(cx.doc.str(n));
  return true;
}
inline bool DecodeValue(DecodeContext& cx, const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return cx.TypeError();
  out = n.boolean;
  return true;
}
inline bool DecodeValue(DecodeContext& cx, const Node& n, std::int64_t& out) {
  if (n.kind != Kind::Number || !ParseInt64(cx.doc.str(n), out)) return cx.TypeError();
  return true;
}
inline bool DecodeValue(DecodeContext& cx, const Node& n, double& out) {
  if (n.kind != Kind::Number || !ParseDouble(cx.doc.str(n), out)) return cx.TypeError();
  return true;
}
inline bool DecodeValue(DecodeContext& cx, const Node& n, Raw& out) {
  out.text.assign(cx.doc.raw(n));
  return true;
}
template <class T>
bool DecodeValue(DecodeContext& cx, const Node& n, std::optional<T>& out) {
  T v{};
  if (!DecodeInto(cx, n, v)) return false;
  out = std::move(v);
  return true;
}
template <class T>
bool DecodeValue(DecodeContext& cx, const Node& n, std::vector<T>& out) {
  if (n.kind != Kind::Array) return cx.TypeError();
  out.clear();
  bool ok = true;
  cx.doc.ForEachChild(n, [&](const Node& el) {
    if (!ok) return;
    out.emplace_back();
    ok = DecodeInto(cx, el, out.back());
  });
  return ok;
}

template <class R>
std::enable_if_t<IsRecord<R>::value, bool> DecodeValue(DecodeContext& cx, const Node& n, R& out) {
  if (n.kind != Kind::Object) return cx.TypeError();
  bool ok = true;
  const std::string outer = cx.path;
  cx.doc.ForEachChild(n, [&](const Node& m) {
    if (!ok) return;
    std::string_view key = cx.doc.key(m);
    bool known = false;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (known || !EqualFold(fd.name, key)) return;
            known = true;
            cx.path = outer.empty() ? std::string(fd.name) : outer + "." + std::string(fd.name);
            ok = DecodeInto(cx, m, out.*(fd.member));
          };
          (one(f), ...);
          (void)one;  // a record without members
        },
        Fields<R>::get());
    if (!known && !cx.allow_unknown) ok = cx.Fail(DecodeFault::Unknown, std::string(key));
  });
  cx.path = outer;
  return ok;
}

// A member sent as null leaves the target as it was.
template <class T>
bool DecodeInto(DecodeContext& cx, const Node& n, T& out) {
  if (n.kind == Kind::Null) {
    if constexpr (std::is_same_v<T, Raw>) {
      out.text.assign(cx.doc.raw(n));
    }
    return true;
  }
  return DecodeValue(cx, n, out);
}

// Decodes a whole document into a record. Returns the fault and the member it names.
template <class R>
DecodeFault Decode(const Doc& doc, R& out, std::string* field, bool allow_unknown = false) {
  DecodeContext cx(doc);
  cx.allow_unknown = allow_unknown;
  DecodeInto(cx, doc.root(), out);
  if (field) *field = cx.field;
  return cx.fault;
}

}  // namespace cvl::json
