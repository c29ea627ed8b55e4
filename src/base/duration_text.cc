/*
 * Formats a duration by choosing the unit from its size and leaving the decimals to one helper,
 * using integer arithmetic throughout so that no digit is rounded.
 */
#include "base/duration_text.h"

#include <cstdint>
#include <cstdio>

namespace cvl {
namespace {

// `value` / `unit` with up to nine decimals, trailing zeros dropped.
void appendFraction(std::string& out, std::int64_t value, std::int64_t unit, int digits) {
  out += std::to_string(value / unit);
  std::int64_t rest = value % unit;
  if (rest == 0) return;
  char buf[16];
  // `digits` must equal the number of zeros in `unit`, so the remainder keeps its leading zeros:
  // 1050 ns in µs leaves 50, padded to "050" and trimmed to "1.05".
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(rest));
  std::string frac(buf);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

}  // namespace

std::string DurationText(Duration d) {
  std::int64_t ns = d.count();
  std::string out;
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  if (ns == 0) return "0s";
  if (ns < 1'000) {
    out += std::to_string(ns) + "ns";
  } else if (ns < 1'000'000) {
    appendFraction(out, ns, 1'000, 3);
    out += "µs";
  } else if (ns < 1'000'000'000) {
    appendFraction(out, ns, 1'000'000, 6);
    out += "ms";
  } else {
    std::int64_t minutes = ns / 60'000'000'000;
    std::int64_t hours = minutes / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Tests the total minutes, so a full hour still shows "0m": 3600 s gives "1h0m0s".
    if (minutes > 0) out += std::to_string(minutes % 60) + "m";
    appendFraction(out, ns % 60'000'000'000, 1'000'000'000, 9);
    out += "s";
  }
  return out;
}

}  // namespace cvl
