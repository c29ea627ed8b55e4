/*
 * Decodes, checks and writes UTF-8. Decode is where byte sequences are judged; IsValid, RuneCount
 * and AppendSanitized walk a text with it, move on by the length it returns and skip the call for
 * ASCII bytes. AppendRune goes the other way, from a code point to bytes, and IsPrint sorts code
 * points that are already decoded.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cvl::utf8 {

// Lies above U+10FFFF, so no decoded code point can equal it.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the first code point. An invalid sequence yields kInvalid with length 1,
// so callers step over one bad byte at a time.
inline std::pair<char32_t, size_t> Decode(std::string_view s) {
  // Length 0 would not move a loop forward, so callers test for the end of the text first.
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong ASCII, and a
  // lead above 0xF4 would pass U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return {kInvalid, 1};
  if (c < 0xE0) {
    if (s.size() < 2 || (b(1) & 0xC0) != 0x80) return {kInvalid, 1};
    // For the bytes C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c < 0xF0) {
    if (s.size() < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return {kInvalid, 1};
    if (c == 0xE0 && b(1) < 0xA0) return {kInvalid, 1};  // overlong
    if (c == 0xED && b(1) > 0x9F) return {kInvalid, 1};  // surrogate
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (s.size() < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
    return {kInvalid, 1};
  // The second byte keeps the range: below 0x90 after F0 the value would fit in three bytes, above
  // 0x8F after F4 it would pass U+10FFFF.
  if (c == 0xF0 && b(1) < 0x90) return {kInvalid, 1};
  if (c == 0xF4 && b(1) > 0x8F) return {kInvalid, 1};
  return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F)),
          4};
}

inline bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

inline bool IsValid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [cp, n] = Decode(s.substr(i));
    if (cp == kInvalid) return false;
    i += n;
  }
  return true;
}

// Code points in valid text; each invalid byte counts as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s.substr(i)).second;
    ++n;
  }
  return n;
}

// Replaces every invalid byte with U+FFFD.
inline void AppendSanitized(std::string& out, std::string_view s) {
  // `run` is where the valid bytes not yet copied begin, so they are appended in stretches. For
  // 'a', 0xFF, 'b' the bad byte at 1 flushes "a", adds the replacement and sets run to 2; the last
  // append brings "b".
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [cp, n] = Decode(s.substr(i));
    if (cp == kInvalid) {
      out.append(s.substr(run, i - run));
      out.append(kReplacement);
      i += 1;
      run = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(run));
}

// Picks the shortest form by range. The value is not checked here, so the caller must pass no
// surrogate and nothing above 0x10FFFF.
inline void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a code point is shown as itself in quoted log values: controls, format
// characters, separators other than the ASCII blank and private-use code points are not.
inline bool IsPrint(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF)) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // The last two code points of each plane are noncharacters: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000) return false;
  return c <= 0x10FFFF;
}

}  // namespace cvl::utf8
