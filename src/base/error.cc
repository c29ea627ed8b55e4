/*
 * Builds error values whose text grows as they are wrapped while the typed facts are carried along
 * unchanged.
 */
#include "base/error.h"

#include <cstring>

namespace cvl {

std::string Failure::Text() const {
  std::string out = std::to_string(code);
  out += ' ';
  out += msg;
  out += " [";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i];
  }
  out += ']';
  return out;
}

Error Error::FromFailure(Failure f) {
  Error e(f.Text());
  // The text is made first because this line moves `f` away. Copies of the error share the one
  // constant Failure.
  e.failure_ = std::make_shared<const Failure>(std::move(f));
  return e;
}

Error Error::FromErrno(std::string text, int sys_errno) {
  Error e(std::move(text));
  // Zero means no system error, so the text stays as given.
  if (sys_errno) {
    e.text_ += ": ";
    e.text_ += std::strerror(sys_errno);
  }
  e.sys_errno_ = sys_errno;
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  std::string t;
  // The 3 is the UTF-8 length of the full-width colon.
  t.reserve(prefix.size() + 3 + text_.size());
  t.append(prefix);
  t.append("：");
  t.append(text_);
  e.text_ = std::move(t);
  return e;
}

}  // namespace cvl
