/*
 * Decodes single PostgreSQL binary fields into text, a double, a 64-bit integer or an instant, and
 * returns an error where the type, length or range does not fit. Each public function rejects NULL
 * first, then switches on the type OID and checks the length before reading fixed-width bytes,
 * because the read helpers do no bounds checks. Numerics pass through parseNumeric, whose checks
 * the conversions after it rely on. Text results are views into the field or the caller's scratch
 * buffer and last no longer than those.
 */
#include "pg/binary.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace velmor::pg {

namespace {

using velmor::Instant;

// PostgreSQL counts timestamps from 2000-01-01 00:00:00 and dates from 2000-01-01.
constexpr int64_t kPgEpochUnixDays = 10957;
constexpr int64_t kMicrosPerDay = 86'400'000'000;
// 10957 days of 86,400,000,000 microseconds: 946,684,800,000,000, added to a PostgreSQL timestamp
// to get Unix time.
constexpr int64_t kPgEpochUnixMicros = kPgEpochUnixDays * kMicrosPerDay;

// Binary numeric: int16 ndigits, int16 weight, uint16 sign, uint16 dscale, then ndigits
// base-10000 digits, the first of which is worth 10000^weight.
constexpr uint16_t kNumericPos = 0x0000;
constexpr uint16_t kNumericNeg = 0x4000;
constexpr uint16_t kNumericNaN = 0xC000;
constexpr uint16_t kNumericPInf = 0xD000;
constexpr uint16_t kNumericNInf = 0xF000;
constexpr uint16_t kNumericMaxDscale = 0x3FFF;
constexpr int kNumericHeader = 8;

// Any decimal value rounds to the same double as its first 800 significant digits followed by
// one more non-zero digit when anything non-zero was cut off: the halfway points between
// doubles have at most 767 significant digits, so none can lie inside the cut-off range.
constexpr int kMaxSignificantDigits = 800;

// Most significant byte first. The unsigned cast keeps a byte such as 0xFE from being
// sign-extended over the bytes before it. The signed readers narrow the result to its own width:
// FF FE becomes 0xFFFE, then -2.
uint64_t readBe(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
int16_t readI16(const char* p) { return static_cast<int16_t>(readBe(p, 2)); }
uint16_t readU16(const char* p) { return static_cast<uint16_t>(readBe(p, 2)); }
int32_t readI32(const char* p) { return static_cast<int32_t>(readBe(p, 4)); }
int64_t readI64(const char* p) { return static_cast<int64_t>(readBe(p, 8)); }

const char* typeName(uint32_t oid) {
  switch (oid) {
    case kInt2Oid:
      return "int2";
    case kInt4Oid:
      return "int4";
    case kInt8Oid:
      return "int8";
    case kFloat4Oid:
      return "float4";
    case kFloat8Oid:
      return "float8";
    case kNumericOid:
      return "numeric";
    case kUuidOid:
      return "uuid";
    case kDateOid:
      return "date";
    case kTimestampOid:
      return "timestamp";
    case kTimestamptzOid:
      return "timestamptz";
    default:
      return "field";
  }
}

Error typeError(uint32_t oid, const char* kind) {
  return Error{"cannot store a column of type OID " + std::to_string(oid) + " into " + kind};
}

Error lengthError(const Field& f) {
  return Error{std::string("malformed ") + typeName(f.oid) + " value: length " +
               std::to_string(f.len)};
}

// NULL, or a length libpq never reports.
std::optional<Error> missingValue(const Field& f, const char* kind) {
  if (f.len == -1) return Error{std::string("cannot store NULL into ") + kind};
  if (f.len < 0) return Error{"malformed field length " + std::to_string(f.len)};
  return std::nullopt;
}

// Byte width of the integer types, 0 for any other type. readInt trusts a checked length.
int intWidth(uint32_t oid) {
  switch (oid) {
    case kInt2Oid:
      return 2;
    case kInt4Oid:
      return 4;
    case kInt8Oid:
      return 8;
    default:
      return 0;
  }
}
// Narrow values are sign-extended by the return conversion. Any width but 2 and 4 reads eight
// bytes.
int64_t readInt(const Field& f, int width) {
  switch (width) {
    case 2:
      return readI16(f.data);
    case 4:
      return readI32(f.data);
    default:
      return readI64(f.data);
  }
}

// A view of a numeric: digits points into the field's bytes, so it must not outlive them. Digit i
// is worth 10000^(weight - i). For example, 123.45 has weight 0, dscale 2 and the digits 123 and
// 4500. digit() does not check its index.
struct Numeric {
  int ndigits;
  int weight;
  uint16_t sign;
  int dscale;
  const char* digits;

  int digit(int i) const { return readI16(digits + 2 * i); }
};

Result<Numeric> parseNumeric(const Field& f) {
  if (f.len < kNumericHeader) return lengthError(f);
  Numeric n{readI16(f.data), readI16(f.data + 2), readU16(f.data + 4), readU16(f.data + 6),
            f.data + kNumericHeader};
  // The exact length match is what lets digit(i) read any i below ndigits without leaving the
  // field.
  if (n.ndigits < 0 || f.len != kNumericHeader + 2 * n.ndigits) {
    return Error{"malformed numeric value: length " + std::to_string(f.len) + " for " +
                 std::to_string(n.ndigits) + " digits"};
  }
  if (n.sign != kNumericPos && n.sign != kNumericNeg && n.sign != kNumericNaN &&
      n.sign != kNumericPInf && n.sign != kNumericNInf) {
    return Error{"malformed numeric value: sign " + std::to_string(n.sign)};
  }
  if (n.dscale > kNumericMaxDscale) {
    return Error{"malformed numeric value: scale " + std::to_string(n.dscale)};
  }
  // The conversions print or split each group as exactly four decimal digits, which holds only for
  // 0 to 9999.
  for (int i = 0; i < n.ndigits; ++i) {
    if (n.digit(i) < 0 || n.digit(i) > 9999) {
      return Error{"malformed numeric value: digit " + std::to_string(n.digit(i))};
    }
  }
  return n;
}

// Four decimal digits, leading zeros kept (group is 0..9999, checked by parseNumeric).
void appendGroup(std::string& out, int group) {
  for (int div = 1000; div >= 1; div /= 10) out += static_cast<char>('0' + group / div % 10);
}

// The value as PostgreSQL writes it; only for error texts.
std::string numericText(const Numeric& n) {
  if (n.sign == kNumericNaN) return "NaN";
  if (n.sign == kNumericPInf) return "Infinity";
  if (n.sign == kNumericNInf) return "-Infinity";
  std::string out = n.sign == kNumericNeg ? "-" : "";
  if (n.weight < 0) {
    out += '0';
  } else {
    for (int i = 0; i <= n.weight; ++i) {
      // Trailing zero groups may be left out: 50000 can arrive as the single digit 5 with weight
      // 1, and the missing group is written as "0000".
      int group = i < n.ndigits ? n.digit(i) : 0;
      if (i == 0) {
        out += std::to_string(group);
      } else {
        appendGroup(out, group);
      }
    }
  }
  std::string frac;
  // With a weight below -1 the index starts negative and supplies the zero groups after the point.
  // 0.00001 has weight -2 and the digit 1000: i = -1 gives "0000", i = 0 gives "1000", and
  // trimming leaves "00001".
  for (int i = n.weight + 1; i < n.ndigits; ++i) appendGroup(frac, i < 0 ? 0 : n.digit(i));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // Zeros that belong to the declared scale come back after the trim, so 1.50 with dscale 2 keeps
  // both places.
  if (static_cast<int>(frac.size()) < n.dscale) frac.append(n.dscale - frac.size(), '0');
  if (!frac.empty()) out += "." + frac;
  return out;
}

double numericToDouble(const Numeric& n) {
  if (n.sign == kNumericNaN) return std::numeric_limits<double>::quiet_NaN();
  if (n.sign == kNumericPInf) return std::numeric_limits<double>::infinity();
  if (n.sign == kNumericNInf) return -std::numeric_limits<double>::infinity();

  // The digits as one decimal integer times a power of ten, rounded once by strtod: summing
  // the groups in floating point would round at every step.
  char buf[kMaxSignificantDigits + 32];
  int len = 0;
  if (n.sign == kNumericNeg) buf[len++] = '-';
  int significant = 0;
  bool sticky = false;
  // The power of ten of the last digit when all groups are read as one integer. For 123.45 it is 4
  // * (0 - 2 + 1) = -4, and the text becomes 1234500e-4.
  int64_t exp10 = 4 * (static_cast<int64_t>(n.weight) - n.ndigits + 1);
  for (int i = 0; i < n.ndigits; ++i) {
    int group = n.digit(i);
    for (int div = 1000; div >= 1; div /= 10) {
      int d = group / div % 10;
      // Leading zeros change neither the integer nor its exponent, so they do not use up the digit
      // limit.
      if (significant == 0 && d == 0) continue;
      if (significant < kMaxSignificantDigits) {
        buf[len++] = static_cast<char>('0' + d);
        ++significant;
      } else {
        // Leaving out a digit makes the integer ten times smaller, which the exponent makes up
        // for. sticky remembers whether any digit left out was non-zero.
        ++exp10;
        sticky = sticky || d != 0;
      }
    }
  }
  // Zero may come with no digits at all; without this strtod would be given an exponent with no
  // number before it.
  if (significant == 0) return 0.0;
  if (sticky) {
    // Stands for everything cut off, so that a value just above a halfway point is not taken for
    // the halfway point itself. One more digit makes the integer ten times larger, hence the step
    // down in the exponent.
    buf[len++] = '1';
    --exp10;
  }
  buf[len++] = 'e';
  // The end bound leaves one byte for the terminator that strtod needs.
  len = static_cast<int>(std::to_chars(buf + len, buf + sizeof buf - 1, exp10).ptr - buf);
  buf[len] = '\0';
  // Out of range is not an error here: strtod then gives the infinity or the (sub)normal
  // value that round-to-nearest gives.
  return std::strtod(buf, nullptr);
}

Error outOfRange(const std::string& value) {
  return Error{"cannot store " + value + " into integer: outside the signed 64-bit range"};
}
Error notWhole(const std::string& value) {
  return Error{"cannot store " + value + " into integer: not a whole number"};
}

Result<int64_t> numericToInt(const Numeric& n) {
  if (n.sign == kNumericNaN) return Error{"cannot store NaN into integer"};
  if (n.sign == kNumericPInf || n.sign == kNumericNInf) return outOfRange(numericText(n));
  // Groups after index weight are the fraction, and each must be zero: 12.00 passes, 12.50 does
  // not. With a weight below -1 all groups are fraction, so the index is held at 0.
  for (int i = n.weight < -1 ? 0 : n.weight + 1; i < n.ndigits; ++i) {
    if (n.digit(i) != 0) return notWhole(numericText(n));
  }
  // Unsigned, because the magnitude of the smallest int64, 2^63, does not fit the signed type.
  // Overflow is checked at each group, so a huge weight fails early instead of wrapping around.
  uint64_t magnitude = 0;
  for (int i = 0; i <= n.weight; ++i) {
    uint64_t group = i < n.ndigits ? n.digit(i) : 0;
    if (__builtin_mul_overflow(magnitude, uint64_t{10000}, &magnitude) ||
        __builtin_add_overflow(magnitude, group, &magnitude)) {
      return outOfRange(numericText(n));
    }
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of exactly 2^63 is accepted here and
  // refused below.
  if (n.sign == kNumericNeg) {
    if (magnitude > kMaxMagnitude) return outOfRange(numericText(n));
    return static_cast<int64_t>(0 - magnitude);  // two's complement; also right for -2^63
  }
  if (magnitude >= kMaxMagnitude) return outOfRange(numericText(n));
  return static_cast<int64_t>(magnitude);
}

// The shortest text that reads back as the same F. Kept as a template so that a float4 of 0.1 is
// reported as 0.1 and not with the extra digits it shows as a double.
template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

template <class F>
Result<int64_t> floatToInt(F v) {
  if (std::isnan(v)) return Error{"cannot store NaN into integer"};
  double d = v;
  // Half open, because 2^63 is exact as a double but one more than the largest int64. The test
  // also refuses infinities and must precede the cast, which is undefined for values out of range.
  if (!(d >= -0x1p63 && d < 0x1p63)) return outOfRange(floatText(v));
  if (std::trunc(d) != d) return notWhole(floatText(v));
  return static_cast<int64_t>(d);
}

// "YYYY-MM-DD" (astronomical year) for a day count from 1970-01-01; only for error texts.
std::string civilDate(int64_t days) {
  // Days to civil date in the proleptic Gregorian calendar, in 400-year eras.
  int64_t z = days + 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; doe then
  // stays within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year. Day 0 gives era
  // 4, yoe 369, doy 306 and mp 10, which is 1 January.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one: 369 +
  // 1600 + 1 = 1970.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year),
                static_cast<int>(month), static_cast<int>(day));
  return buf;
}

Error instantRange(const std::string& what) {
  return Error{"cannot store " + what + " into an instant: out of range"};
}

Error infinityError(bool positive) {
  return Error{positive ? "cannot store infinity into an instant"
                        : "cannot store -infinity into an instant"};
}

}  // namespace

// Character types and enum labels are returned as views of the field without a copy. A uuid or an
// integer is written into scratch, so using that scratch again overwrites the earlier result.
Result<std::string_view> decodeText(const Field& f, TextScratch& scratch) {
  if (auto e = missingValue(f, "text")) return std::move(*e);
  switch (f.oid) {
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
      return std::string_view(f.data, f.len);
    case kUuidOid: {
      if (f.len != 16) return lengthError(f);
      static constexpr char kHex[] = "0123456789abcdef";
      char* out = scratch.buf;
      for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        auto byte = static_cast<unsigned char>(f.data[i]);
        *out++ = kHex[byte >> 4];
        *out++ = kHex[byte & 0xF];
      }
      return std::string_view(scratch.buf, out - scratch.buf);
    }
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int width = intWidth(f.oid);
      if (f.len != width) return lengthError(f);
      char* end =
          std::to_chars(scratch.buf, scratch.buf + sizeof scratch.buf, readInt(f, width)).ptr;
      return std::string_view(scratch.buf, end - scratch.buf);
    }
    default:
      // An enum travels as its label.
      if (f.oid >= kFirstUserOid) return std::string_view(f.data, f.len);
      return typeError(f.oid, "text");
  }
}

Result<double> decodeDouble(const Field& f) {
  if (auto e = missingValue(f, "double")) return std::move(*e);
  switch (f.oid) {
    case kFloat8Oid:
      if (f.len != 8) return lengthError(f);
      return std::bit_cast<double>(readBe(f.data, 8));
    case kFloat4Oid:
      if (f.len != 4) return lengthError(f);
      return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(readBe(f.data, 4))));
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int width = intWidth(f.oid);
      if (f.len != width) return lengthError(f);
      // Beyond 2^53 not every int8 has a double of its own, so large values are rounded rather
      // than refused.
      return static_cast<double>(readInt(f, width));
    }
    case kNumericOid: {
      auto n = parseNumeric(f);
      if (!n) return Error{n.error()};
      return numericToDouble(*n);
    }
    default:
      return typeError(f.oid, "double");
  }
}

Result<int64_t> decodeInt(const Field& f) {
  if (auto e = missingValue(f, "integer")) return std::move(*e);
  switch (f.oid) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int width = intWidth(f.oid);
      if (f.len != width) return lengthError(f);
      return readInt(f, width);
    }
    case kNumericOid: {
      auto n = parseNumeric(f);
      if (!n) return Error{n.error()};
      return numericToInt(*n);
    }
    case kFloat8Oid:
      if (f.len != 8) return lengthError(f);
      return floatToInt(std::bit_cast<double>(readBe(f.data, 8)));
    case kFloat4Oid:
      if (f.len != 4) return lengthError(f);
      // Passed on as a float, not widened first, so that an error text shows the value in float4
      // precision.
      return floatToInt(std::bit_cast<float>(static_cast<uint32_t>(readBe(f.data, 4))));
    default:
      return typeError(f.oid, "integer");
  }
}

Result<Instant> decodeInstant(const Field& f) {
  if (auto e = missingValue(f, "instant")) return std::move(*e);
  switch (f.oid) {
    case kTimestampOid:
    case kTimestamptzOid: {
      if (f.len != 8) return lengthError(f);
      int64_t pgMicros = readI64(f.data);
      // The two extreme values mean infinity and are tested before the epoch is added: the
      // smallest would otherwise turn into an ordinary instant, and the largest into a range
      // error.
      if (pgMicros == std::numeric_limits<int64_t>::max()) return infinityError(true);
      if (pgMicros == std::numeric_limits<int64_t>::min()) return infinityError(false);
      int64_t unixMicros;
      // The offset is positive, so the sum can overflow only upward. The error text therefore
      // splits the original value into days and a rest and shifts only the days, which cannot
      // overflow.
      if (__builtin_add_overflow(pgMicros, kPgEpochUnixMicros, &unixMicros)) {
        int64_t days = pgMicros / kMicrosPerDay;
        int64_t rest = pgMicros % kMicrosPerDay;  // positive: only late values overflow
        char clock[32];
        std::snprintf(clock, sizeof clock, " %02lld:%02lld:%02lld.%06lld",
                      static_cast<long long>(rest / 3'600'000'000),
                      static_cast<long long>(rest / 60'000'000 % 60),
                      static_cast<long long>(rest / 1'000'000 % 60),
                      static_cast<long long>(rest % 1'000'000));
        return instantRange(std::string(typeName(f.oid)) + " " +
                            civilDate(days + kPgEpochUnixDays) + clock);
      }
      return Instant{unixMicros, f.oid == kTimestamptzOid};
    }
    case kDateOid: {
      if (f.len != 4) return lengthError(f);
      int32_t pgDays = readI32(f.data);
      if (pgDays == std::numeric_limits<int32_t>::max()) return infinityError(true);
      if (pgDays == std::numeric_limits<int32_t>::min()) return infinityError(false);
      // Widened before the addition, since a day count near the int32 limit would overflow in 32
      // bits.
      int64_t unixDays = int64_t{pgDays} + kPgEpochUnixDays;
      int64_t unixMicros;
      // Unlike timestamps, dates can overflow in both directions: int32 days reach about 1.8e20
      // microseconds against an int64 limit of 9.2e18. That is why civilDate has to handle
      // negative days.
      if (__builtin_mul_overflow(unixDays, kMicrosPerDay, &unixMicros)) {
        return instantRange("date " + civilDate(unixDays));
      }
      return Instant{unixMicros, false};
    }
    default:
      return typeError(f.oid, "instant");
  }
}

}  // namespace velmor::pg
