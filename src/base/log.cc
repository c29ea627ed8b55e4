/*
 * Turns log calls into single lines of key=value text and hands them to a sink. Logger::Log drops
 * what falls below the minimum level, picks a clock and passes the result of Format to the sink's
 * Write. Format sends the message, the keys and the string values through AppendLogValue, whose
 * quoting escapes line breaks, so a record's only newline is its last byte. MemorySink::Find
 * encodes its search text the same way, so a change to the quoting reaches both sides together.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace cvl {

void MemorySink::Write(std::string_view record) {
  MutexLock l(mu_);
  lines_.emplace_back(record);
}

std::vector<std::string> MemorySink::Lines() {
  MutexLock l(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::Find(std::string_view msg) {
  std::string needle = " msg=";
  AppendLogValue(needle, msg);
  std::vector<std::string> out;
  MutexLock l(mu_);
  for (auto& line : lines_) {
    auto p = line.find(needle);
    if (p == std::string::npos) continue;
    size_t end = p + needle.size();
    // The match must end at a blank or at the line's end, or a search for go would also find
    // msg=gone.
    if (end == line.size() || line[end] == ' ' || line[end] == '\n') out.push_back(line);
  }
  return out;
}

void MemorySink::Clear() {
  MutexLock l(mu_);
  lines_.clear();
}

void StderrSink::Write(std::string_view record) {
  // One unbuffered call per record; the result is dropped, so a failed write does not reach the
  // caller.
  ssize_t r = ::write(2, record.data(), record.size());
  (void)r;
}

namespace {

bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing between the equals sign and the next blank.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash is not in this list, so C:\tmp is written bare; it is doubled only when
      // something else calls for quotes.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    auto [cp, len] = utf8::Decode(s.substr(i));
    if (cp == utf8::kInvalid || !utf8::IsPrint(cp)) return true;
    i += len;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = utf8::Decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Only the bad byte is consumed, so decoding picks up again at the very next one; a lone
      // 0xff comes out as \xff.
      i += 1;
      continue;
    }
    if (utf8::IsPrint(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += '"';
}

void AppendTime(std::string& out, SysTime t) {
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the milliseconds within 0 to 999 before 1970 too: 250 ms before
  // the epoch gives second -1 and ms 750.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  time_t tt = static_cast<time_t>(secs.count());
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", lt.tm_year + 1900,
                        lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
  out.append(buf, static_cast<size_t>(n));
  // Seconds east of UTC at this local time. For -12600 the sign is taken first, then 12600 / 3600
  // = 3 and 210 % 60 = 30 give -03:30.
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the four levels, such as one cast from a number.
  return "INFO";
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Gives the shortest form that reads back to the same double, for which 32 bytes are enough. No
  // terminator is written, so the text ends at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

std::string Logger::Format(SysTime t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  out += "time=";
  AppendTime(out, t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendLogValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    // Keys get the same quoting as values, so a key with a blank in it cannot read as two.
    AppendLogValue(out, a.key);
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
            AppendLogValue(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            // Needs a branch ahead of the last one, where to_string would print 1 or 0.
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            AppendDouble(out, v);
          } else {
            out += std::to_string(v);
          }
        },
        a.value);
  }
  out += '\n';
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Leaves before the clock is read or any text is built, so a dropped record costs little more
  // than its attributes.
  if (level < min_ || !sink_) return;
  SysTime t = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  sink_->Write(Format(t, level, msg, attrs));
}

}  // namespace cvl
