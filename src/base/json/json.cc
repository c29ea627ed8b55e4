#include "base/json/json.h"

// RapidJSON's SSE2 string scanning is not used: in the packaged version its result
// depends on where a string falls against a 16-byte boundary (a raw control character
// in a name was accepted or refused depending on alignment).
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "base/utf8.h"

namespace cvl::json {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Builds the document from the parser's events. The parser decodes strings in place
// and reads through local copies of the stream, so the stream's position is stale
// inside a string or number event; positions come from where the decoded text sits
// in the copy instead, which lines up byte for byte with the source.
struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  Doc& doc;
  rapidjson::InsituStringStream& is;
  std::vector<std::uint32_t> stack;  // open containers
  std::vector<std::uint32_t> last;   // last child of each open container
  std::uint32_t key_off = 0, key_len = 0;
  bool key_sanitized = false;

  Builder(Doc& d, rapidjson::InsituStringStream& s) : doc(d), is(s) {}

  std::uint32_t Add(Kind kind, size_t begin, size_t end) {
    auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
    Node n;
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(end);
    if (!stack.empty() && doc.nodes_[stack.back()].kind == Kind::Object) {
      n.key_off = key_off;
      n.key_len = key_len;
      n.key_sanitized = key_sanitized;
    }
    doc.nodes_.push_back(n);
    if (!stack.empty()) {
      std::uint32_t& l = last.back();
      if (l == 0) {
        doc.nodes_[stack.back()].first = idx;
      } else {
        doc.nodes_[l].next = idx;
      }
      l = idx;
    }
    return idx;
  }
  size_t OffsetOf(const char* s) const { return static_cast<size_t>(s - doc.buf_.data()); }
  // Just past the closing quote of the string whose opening quote is at `open`.
  size_t StringEnd(size_t open) const {
    std::string_view t = doc.text_;
    size_t p = open + 1;
    for (;;) {
      p = t.find('"', p);
      if (p == std::string_view::npos) return t.size();
      size_t backslashes = 0;
      while (p - backslashes > open + 1 && t[p - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return p + 1;
      ++p;
    }
  }
  // Only text that is not valid UTF-8 is copied out and repaired; the rest is read
  // where the parser decoded it.
  void StoreString(const char* s, size_t len, std::uint32_t& off, std::uint32_t& n,
                   bool& sanitized) {
    std::string_view v(s, len);
    if (utf8::IsValid(v)) {
      off = static_cast<std::uint32_t>(OffsetOf(s));
      n = static_cast<std::uint32_t>(len);
      sanitized = false;
      return;
    }
    off = static_cast<std::uint32_t>(doc.strings_.size());
    utf8::AppendSanitized(doc.strings_, v);
    n = static_cast<std::uint32_t>(doc.strings_.size() - off);
    sanitized = true;
  }

  bool Literal(Kind kind, size_t len, bool value = false) {
    size_t end = is.Tell();
    auto i = Add(kind, end - len, end);
    doc.nodes_[i].boolean = value;
    return true;
  }
  bool Null() { return Literal(Kind::Null, 4); }
  bool Bool(bool b) { return Literal(Kind::Bool, b ? 4 : 5, b); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    size_t begin = OffsetOf(s);
    auto i = Add(Kind::Number, begin, begin + len);
    doc.nodes_[i].str_off = static_cast<std::uint32_t>(begin);
    doc.nodes_[i].str_len = len;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    size_t open = OffsetOf(s) - 1;
    auto i = Add(Kind::String, open, StringEnd(open));
    Node& n = doc.nodes_[i];
    StoreString(s, len, n.str_off, n.str_len, n.str_sanitized);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    StoreString(s, len, key_off, key_len, key_sanitized);
    return true;
  }
  // The iterative parser reports a bracket before it consumes it.
  bool Open(Kind kind) {
    auto i = Add(kind, is.Tell(), is.Tell() + 1);
    stack.push_back(i);
    last.push_back(0);
    return true;
  }
  bool Close() {
    doc.nodes_[stack.back()].end = static_cast<std::uint32_t>(is.Tell() + 1);
    stack.pop_back();
    last.pop_back();
    return true;
  }
  bool StartObject() { return Open(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
};

Result<Doc> Doc::ParseFirst(std::string_view text, size_t* end) {
  Doc doc;
  doc.text_ = text;
  doc.nodes_.reserve(16);
  // The copy ends in NUL bytes: the parser stops at the first one, as at the end of
  // the text (a NUL inside the text is no JSON anyway), and its 16-byte reads stay
  // inside the copy.
  doc.buf_.reserve(text.size() + 16);
  doc.buf_.assign(text);
  doc.buf_.append(16, '\0');
  rapidjson::InsituStringStream is(doc.buf_.data());
  Builder b(doc, is);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, b);
  if (r.IsError()) {
    std::string msg = rapidjson::GetParseError_En(r.Code());
    msg += " (offset " + std::to_string(r.Offset()) + ")";
    return Error(std::move(msg));
  }
  if (end) *end = is.Tell();
  return doc;
}

Result<Doc> Doc::Parse(std::string_view text) {
  size_t end = 0;
  auto r = ParseFirst(text, &end);
  if (!r.ok()) return r;
  for (size_t p = end; p < text.size(); ++p) {
    if (!IsSpace(text[p])) {
      return Error("unexpected text after the value (offset " + std::to_string(p) + ")");
    }
  }
  return r;
}

bool StartsValue(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  char c = text[pos];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace cvl::json
