#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace cvl {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute of a record. Keys are short English words.
struct Attr {
  using Value = std::variant<std::string_view, std::string, std::int64_t, double, bool>;
  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(std::string_view(e.text())) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
};

// Where finished records go: one line each, with its line break.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Keeps records in memory; tests read them back.
class MemorySink final : public LogSink {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Lines();
  // Records whose msg equals `msg`.
  std::vector<std::string> Find(std::string_view msg);
  void Clear();

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Writes to standard error; the sink before the log file exists.
class StderrSink final : public LogSink {
 public:
  void Write(std::string_view record) override;
};

// The structured text logger: time, level, msg, then the record's attributes.
class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, Clock* clock, Level min = Level::Info)
      : sink_(std::move(sink)), clock_(clock), min_(min) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

  // Formats one record without writing it.
  static std::string Format(SysTime t, Level level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  std::shared_ptr<LogSink> sink_;
  Clock* clock_;
  Level min_;
};

// Appends a value as the text form writes it: quoted with escapes when it is empty or
// holds a blank, "=", a double quote or anything unprintable.
void AppendLogValue(std::string& out, std::string_view v);

}  // namespace cvl
