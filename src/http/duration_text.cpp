/*
 * Writes a duration with the unit its magnitude calls for: ns, µs or ms below one second,
 * otherwise seconds with hours and minutes split off. The sign is written first, then appendFixed
 * turns the unsigned count into a decimal by integer arithmetic, so no rounding occurs.
 */
#include "http/duration_text.h"

#include <charconv>
#include <cstdint>

namespace velmor::http {

namespace {

// Appends whole.fraction with `digits` fraction digits, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  char whole[24];
  out.append(whole, std::to_chars(whole, whole + sizeof whole, value / scale).ptr);
  uint64_t frac = value % scale;
  if (frac == 0) return;
  // Room for nine fraction digits, so `digits` must not exceed 9. Filling from the right keeps
  // leading zeros: 1050 with 3 digits gives "050", trimmed to "1.05".
  char f[9];
  for (int i = digits - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (len > 0 && f[len - 1] == '0') --len;
  out.push_back('.');
  out.append(f, static_cast<size_t>(len));
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  std::string out;
  appendDurationText(out, d);
  return out;
}

void appendDurationText(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    out.append("0s");
    return;
  }
  // The magnitude of INT64_MIN does not fit int64, so work unsigned.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    u = ~u + 1;
  }
  if (u < 1000) {
    appendFixed(out, u, 0);
    out.append("ns");
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out.append("\u00b5s");
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out.append("ms");
  } else {
    uint64_t hours = u / 3600000000000ULL;
    uint64_t rest = u % 3600000000000ULL;
    uint64_t minutes = rest / 60000000000ULL;
    rest %= 60000000000ULL;
    if (hours > 0) {
      appendFixed(out, hours, 0);
      out.push_back('h');
    }
    // Zero minutes are still written after hours, so 3600 seconds read "1h0m0s".
    if (hours > 0 || minutes > 0) {
      appendFixed(out, minutes, 0);
      out.push_back('m');
    }
    appendFixed(out, rest, 9);
    out.push_back('s');
  }
}

}  // namespace velmor::http
