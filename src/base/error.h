#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvl {

// A protocol failure that travels to a page in a reply: a code, a Chinese message
// and, for invalid arguments, the offending member names.
struct Failure {
  std::int64_t code = 0;
  std::string msg;
  std::vector<std::string> fields;

  // "%d %s %v": code, message and the field list in brackets.
  std::string Text() const;
};

// An error value. Wrapping keeps the chain's text ("prefix：cause") and whatever
// typed facts the cause carried (a Failure, a system error number), so callers can
// ask for them at any depth.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  static Error FromFailure(Failure f);
  static Error FromErrno(std::string text, int sys_errno);

  const std::string& text() const { return text_; }
  // The Failure anywhere in the chain, or null.
  const Failure* failure() const { return failure_.get(); }
  // The system error number anywhere in the chain, 0 when none.
  int sys_errno() const { return sys_errno_; }

  // "prefix：text", keeping the typed facts of this error.
  Error Wrap(std::string_view prefix) const;

 private:
  std::string text_;
  std::shared_ptr<const Failure> failure_;
  int sys_errno_ = 0;
};

inline Error Wrap(std::string_view prefix, const Error& cause) {
  return cause.Wrap(prefix);
}

}  // namespace cvl
