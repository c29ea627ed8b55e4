#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cvl::json {

// Compact JSON writing, members in the order they are written. Strings escape "<",
// ">", "&", U+2028 and U+2029 so the text is safe inside HTML and script, and invalid
// UTF-8 becomes U+FFFD. A number that JSON cannot hold (NaN, infinity) marks the
// writer failed.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& out) : out_(&out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON; empty text stands for null.
  Writer& RawValue(std::string_view json);

  bool failed() const { return failed_; }
  std::string& str() { return *out_; }

 private:
  void Sep();
  std::string own_;
  std::string* out_ = &own_;
  bool need_comma_ = false;
  bool after_key_ = false;
  bool failed_ = false;
};

void AppendString(std::string& out, std::string_view s);
// Shortest text that reads back to the same double, in the style of JavaScript for
// ordinary magnitudes ("0.1", "1e+21", "1e-7").
void AppendDouble(std::string& out, double v);

}  // namespace cvl::json
