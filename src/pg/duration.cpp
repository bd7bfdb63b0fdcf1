/*
 * Parses a duration by stripping one leading sign and then summing number-and-unit terms as an
 * unsigned nanosecond magnitude. The sum may reach 2^63, which only a negative result can use, so
 * the sign is applied last. Terms may come in any order and units may repeat, since each is simply
 * added.
 */
#include "pg/duration.h"

#include "util/quote.h"

#include <cstdint>
#include <limits>
#include <string>

namespace velmor::pg {

namespace {

// 2^63: the magnitude of the most negative duration; positive ones must stay below it.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }


Error invalid(std::string_view text) { return Error{"invalid duration " + quoted(text)}; }
Error outOfRange(std::string_view text) {
  return Error{"duration " + quoted(text) + " out of range"};
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only this exact spelling goes without a unit; "00" and "0.0" fail below for lack of one.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid(text);

    // Whole part: any value above 2^63 is out of range whatever the unit.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so the product stays far below the uint64 limit and cannot
      // wrap.
      if (whole > kMagnitudeLimit / 10) return outOfRange(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMagnitudeLimit) return outOfRange(text);
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are ignored, they cannot change the nanosecond count.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Ignored digits are still stepped over, otherwise they would be read as the start of the
        // next term.
        if (saturated) continue;
        if (fraction > (kMagnitudeLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMagnitudeLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFraction) return invalid(text);  // "." alone

    // The unit runs to the next digit or dot, so "ms" is never cut to "m", and "1h 30m" fails
    // because its first unit reads "h " with the space.
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return Error{"missing unit in duration " + quoted(text)};
    const std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) {
      return Error{"unknown unit " + quoted(unitName) + " in duration " + quoted(text)};
    }

    // Dividing the limit avoids an overflowing product; the term is then at most 2^63.
    if (whole > kMagnitudeLimit / unit) return outOfRange(text);
    uint64_t term = whole * unit;
    if (fraction > 0) {
      // For "1.5h", fraction is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 to 3.6e12. The
      // cast drops any part below a nanosecond: "1.5ns" gives 1.
      term += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(unit) / scale));
      if (term > kMagnitudeLimit) return outOfRange(text);
    }
    // total never exceeds the limit, so this subtraction cannot wrap.
    if (term > kMagnitudeLimit - total) return outOfRange(text);
    total += term;
  }

  if (negative) {
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    if (total == kMagnitudeLimit) {
      return std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()};
    }
    return std::chrono::nanoseconds{-static_cast<int64_t>(total)};
  }
  if (total == kMagnitudeLimit) return outOfRange(text);
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace velmor::pg
