#include "http/duration_text.h"

#include <cstdint>

namespace velmor::http {

namespace {

// Appends whole.fraction with `digits` fraction digits, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out.append(std::to_string(value / scale));
  uint64_t frac = value % scale;
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out.append(f);
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude of INT64_MIN does not fit int64, so work unsigned.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    u = ~u + 1;
  }
  if (u < 1000) {
    out.append(std::to_string(u)).append("ns");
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
    if (hours > 0) out.append(std::to_string(hours)).push_back('h');
    if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).push_back('m');
    appendFixed(out, rest, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace velmor::http
