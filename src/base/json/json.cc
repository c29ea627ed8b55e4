#include "base/json/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "base/utf8.h"

namespace cvl::json {

namespace {

// A bounded input stream: rapidjson's own string stream needs a terminating NUL,
// which a string_view does not have. Peek gives NUL at the end, which the parser
// treats as end of input.
class ViewStream {
 public:
  using Ch = char;
  explicit ViewStream(std::string_view s) : s_(s) {}
  Ch Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  Ch Take() { return pos_ < s_.size() ? s_[pos_++] : '\0'; }
  size_t Tell() const { return pos_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  Doc& doc;
  ViewStream& is;
  std::vector<std::uint32_t> stack;  // open containers
  std::vector<std::uint32_t> last;   // last child of each open container
  std::uint32_t key_off = 0, key_len = 0;
  size_t prev = 0;  // end of the previous token

  Builder(Doc& d, ViewStream& s) : doc(d), is(s) {}

  std::uint32_t Add(Kind kind, size_t begin) {
    auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
    Node n;
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(is.Tell());
    if (!stack.empty()) {
      const Node& parent = doc.nodes_[stack.back()];
      if (parent.kind == Kind::Object) {
        n.key_off = key_off;
        n.key_len = key_len;
      }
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
    prev = is.Tell();
    return idx;
  }
  // A scalar's first byte: skip what separates it from the previous token.
  size_t ScalarBegin() const {
    std::string_view t = doc.text_;
    size_t p = prev;
    while (p < t.size() && (IsSpace(t[p]) || t[p] == ',' || t[p] == ':')) ++p;
    return p;
  }
  void StoreString(const char* s, size_t len, std::uint32_t& off, std::uint32_t& n) {
    off = static_cast<std::uint32_t>(doc.strings_.size());
    utf8::AppendSanitized(doc.strings_, std::string_view(s, len));
    n = static_cast<std::uint32_t>(doc.strings_.size() - off);
  }

  bool Null() {
    Add(Kind::Null, ScalarBegin());
    return true;
  }
  bool Bool(bool b) {
    auto i = Add(Kind::Bool, ScalarBegin());
    doc.nodes_[i].boolean = b;
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    auto i = Add(Kind::Number, ScalarBegin());
    Node& n = doc.nodes_[i];
    n.str_off = static_cast<std::uint32_t>(doc.strings_.size());
    doc.strings_.append(s, len);
    n.str_len = len;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    auto i = Add(Kind::String, ScalarBegin());
    StoreString(s, len, doc.nodes_[i].str_off, doc.nodes_[i].str_len);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    StoreString(s, len, key_off, key_len);
    prev = is.Tell();
    return true;
  }
  // The iterative parser reports a bracket before it consumes it.
  bool Open(Kind kind) {
    auto i = Add(kind, is.Tell());
    prev = is.Tell() + 1;
    stack.push_back(i);
    last.push_back(0);
    return true;
  }
  bool Close() {
    doc.nodes_[stack.back()].end = static_cast<std::uint32_t>(is.Tell() + 1);
    stack.pop_back();
    last.pop_back();
    prev = is.Tell() + 1;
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
  ViewStream is(text);
  Builder b(doc, is);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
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
