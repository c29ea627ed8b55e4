#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cvl::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One parsed value. Strings hold their decoded text with every invalid UTF-8 byte
// replaced by U+FFFD; numbers hold their literal text, so callers decide between
// integer and double without a lossy detour.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool str_sanitized = false;  // the string's text lives in the sanitized store
  bool key_sanitized = false;
  std::uint32_t begin = 0, end = 0;        // the value's raw text in the source
  std::uint32_t str_off = 0, str_len = 0;  // string value or number literal
  std::uint32_t key_off = 0, key_len = 0;  // member name, when the parent is an object
  std::uint32_t first = 0, next = 0;       // first child, next sibling (0: none)
};

// A parsed JSON value with its source kept, so any member can be handed on as the
// raw text the sender wrote.
class Doc {
 public:
  // Parses the first JSON value of `text`; `*end` receives the offset just past it.
  // The text must outlive the Doc.
  static Result<Doc> ParseFirst(std::string_view text, size_t* end = nullptr);
  // Parses `text`, which must hold one value and nothing else but white space.
  static Result<Doc> Parse(std::string_view text);

  const Node& root() const { return nodes_[0]; }
  const Node& at(std::uint32_t i) const { return nodes_[i]; }
  std::uint32_t index(const Node& n) const {
    return static_cast<std::uint32_t>(&n - nodes_.data());
  }
  std::string_view str(const Node& n) const {
    return {(n.str_sanitized ? strings_.data() : buf_.data()) + n.str_off, n.str_len};
  }
  std::string_view key(const Node& n) const {
    return {(n.key_sanitized ? strings_.data() : buf_.data()) + n.key_off, n.key_len};
  }
  std::string_view raw(const Node& n) const { return text_.substr(n.begin, n.end - n.begin); }
  std::string_view text() const { return text_; }

  // Iterates the members of an object or the elements of an array.
  template <class F>
  void ForEachChild(const Node& n, F&& f) const {
    for (std::uint32_t i = n.first; i != 0; i = nodes_[i].next) f(nodes_[i]);
  }

 private:
  friend struct Builder;
  std::string_view text_;
  // A copy of the text that the parser decodes strings into, in place; strings that
  // were valid UTF-8 are read from here, the others from `strings_` after repair.
  std::string buf_;
  std::vector<Node> nodes_;
  std::string strings_;
};

// Whether another JSON value begins at or after `pos` (after white space).
bool StartsValue(std::string_view text, size_t pos);

// Trims JSON white space (blank, tab, line feed, carriage return) at both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII letters compared without regard to case; member names match this way.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace cvl::json
