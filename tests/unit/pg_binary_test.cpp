// Binary-format field decoders and the candidate row conversion, fed with hand-built wire
// values. Every value lives in a buffer of exactly its length, so a read past the end shows
// up under AddressSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "matching/row.h"
#include "pg/binary.h"

namespace velmor::pg {
namespace {

using velmor::Instant;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The 10957 days from 1970-01-01 to 2000-01-01 in microseconds. Wire timestamps count from 2000
// and Instant::unixMicros from 1970, so adding this converts one to the other.
constexpr int64_t kUnixMicrosAt2000 = 946'684'800'000'000;

// A wire value: a type OID and exactly the bytes the server sends, or NULL.
struct Wire {
  uint32_t oid = 0;
  std::vector<char> bytes;
  // Kept apart from bytes, because an empty vector is a real value: empty text is not NULL.
  bool null = false;

  Field field() const {
    // The Field points into bytes, so the Wire must outlive it and stay unchanged. Length -1 is
    // what marks NULL; the pointer alone cannot, since data() of an empty vector may be null too.
    return {oid, null ? nullptr : bytes.data(), null ? -1 : static_cast<int32_t>(bytes.size())};
  }
};

void putBe(std::vector<char>& out, uint64_t v, int width) {
  // Most significant byte first, as the wire format has it: 0x0102 with width 2 pushes 01, then
  // 02. Bits above the given width are dropped.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The OID and the width are not checked against each other, so the helpers below have to pair them
// correctly.
Wire fixed(uint32_t oid, uint64_t v, int width) {
  Wire w{oid, {}};
  putBe(w.bytes, v, width);
  return w;
}
// The unsigned cast keeps the two's complement pattern: int2(-2) becomes 0xFFFE and goes out as FF
// FE.
Wire int2(int16_t v) { return fixed(kInt2Oid, static_cast<uint16_t>(v), 2); }
Wire int4(int32_t v) { return fixed(kInt4Oid, static_cast<uint32_t>(v), 4); }
Wire int8(int64_t v) { return fixed(kInt8Oid, static_cast<uint64_t>(v), 8); }
// Sends the IEEE 754 bits, so -0, NaN and subnormals reach the decoder intact. 1.0f goes out as 3F
// 80 00 00.
Wire float4(float v) { return fixed(kFloat4Oid, std::bit_cast<uint32_t>(v), 4); }
Wire float8(double v) { return fixed(kFloat8Oid, std::bit_cast<uint64_t>(v), 8); }
// Takes microseconds since 2000-01-01, not 1970. A timestamptz has the same eight bytes, so the
// OID is all that tells the two apart.
Wire timestamp(int64_t pgMicros) { return fixed(kTimestampOid, pgMicros, 8); }
Wire timestamptz(int64_t pgMicros) { return fixed(kTimestamptzOid, pgMicros, 8); }
// Whole days since 2000-01-01 in four bytes; -1 is 1999-12-31.
Wire date(int32_t pgDays) { return fixed(kDateOid, static_cast<uint32_t>(pgDays), 4); }
// No terminating NUL is added, so the field length is the only sign of where the text ends.
Wire chars(uint32_t oid, std::string_view s) { return Wire{oid, {s.begin(), s.end()}}; }
Wire nullOf(uint32_t oid) { return Wire{oid, {}, true}; }
// Raw bytes of any length, for malformed values.
Wire raw(uint32_t oid, size_t len) { return Wire{oid, std::vector<char>(len, '\x01')}; }

// The sign word also carries the special values. The tests send kNaNSign, kPInf and kNInf with no
// digit groups, so only this word tells them from zero.
constexpr uint16_t kPos = 0x0000, kNeg = 0x4000, kNaNSign = 0xC000, kPInf = 0xD000, kNInf = 0xF000;

// Binary numeric: ndigits, weight, sign, dscale, then the base-10000 digits.
// `ndigits` overrides the digit count written in the header.
Wire numeric(uint16_t sign, int16_t weight, uint16_t dscale, const std::vector<int16_t>& digits,
             std::optional<int16_t> ndigits = std::nullopt) {
  // Group i is worth 10000^(weight - i): weight 0 with {12, 5000} is 12 + 5000/10000 = 12.5, and
  // weight -2 with {10} is 10 * 10^-8 = 1e-7. Nothing is normalised or checked here, so tests can
  // send zero groups, digits out of range and unknown signs.
  Wire w{kNumericOid, {}};
  // An override leaves the groups below as they are, so the header and the buffer length disagree.
  // A count of -2 goes out as FF FE.
  putBe(w.bytes, static_cast<uint16_t>(ndigits.value_or(static_cast<int16_t>(digits.size()))), 2);
  putBe(w.bytes, static_cast<uint16_t>(weight), 2);
  putBe(w.bytes, sign, 2);
  putBe(w.bytes, dscale, 2);
  for (int16_t d : digits) putBe(w.bytes, static_cast<uint16_t>(d), 2);
  return w;
}
// 9007199254740993 (2^53 + 1, halfway between two doubles), then `zeroGroups` zero groups
// after the point and a final group.
Wire pastHalfway(int zeroGroups, int16_t last) {
  // Weight 3 puts these four groups before the point; 993 stands for the digits 0993.
  std::vector<int16_t> d = {9007, 1992, 5474, 993};
  d.insert(d.end(), zeroGroups, 0);
  d.push_back(last);
  // Four decimal digits for each group after the point: 250 zero groups and the final one give a
  // scale of 1004.
  return numeric(kPos, 3, static_cast<uint16_t>(4 * (zeroGroups + 1)), d);
}

// A plain decimal ("-12.5", "0.0001") as the server would send it: base-10000 groups
// aligned at the point, no leading or trailing zero groups, dscale = digits after the point.
Wire decimal(std::string_view text) {
  // The text must not be empty, since front() reads its first character.
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string frac(point == std::string_view::npos ? "" : text.substr(point + 1));
  // Taken before the padding below, whose zeros must not count as digits after the point.
  auto dscale = static_cast<uint16_t>(frac.size());
  // Both parts are padded to a multiple of four so that a group border falls on the point: "12"
  // becomes "0012" and "5" becomes "5000". The outer % 4 keeps a part that already fits from
  // gaining four more zeros.
  whole.insert(0, (4 - whole.size() % 4) % 4, '0');
  frac.append((4 - frac.size() % 4) % 4, '0');
  std::string all = whole + frac;
  std::vector<int16_t> groups;
  for (size_t i = 0; i < all.size(); i += 4) {
    groups.push_back(static_cast<int16_t>(std::stoi(all.substr(i, 4))));
  }
  // The power of 10000 of the first group: "00012345" holds two groups, so its weight is 1.
  auto weight = static_cast<int16_t>(whole.size() / 4 - 1);
  // Each leading zero group that goes lowers the weight, so the others keep their value: "0.3"
  // starts as {0, 3000} with weight 0 and ends as {3000} with weight -1. Trailing zero groups need
  // no such change, because the weight belongs to the first group.
  while (!groups.empty() && groups.front() == 0) {
    groups.erase(groups.begin());
    --weight;
  }
  while (!groups.empty() && groups.back() == 0) groups.pop_back();
  // For zero, the first loop has removed all groups and run the weight below 0, so it is set back.
  if (groups.empty()) weight = 0;
  return numeric(negative ? kNeg : kPos, weight, dscale, groups);
}

// Compares bits, so a lost sign on -0 is noticed, but takes any NaN as equal to any other. If only
// b is NaN, the bits differ and the result is false.
bool sameDouble(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// --- double target -------------------------------------------------------------------------

struct DoubleCase {
  const char* name;
  Wire in;
  double want;
};

// Half the least subnormal is about 2.47e-324, so 2.4e-324 goes to 0 and 2.5e-324 up to 5e-324. In
// the pastHalfway rows a non-zero group, even the 251st after the point, must move the result from
// 9007199254740992 to 9007199254740994. A conversion that cuts off digits must therefore still
// notice whether the rest is non-zero.
TEST(PgBinaryDouble, ConvertsToTheNearestDouble) {
  // A float4 keeps its exact binary value when widened: 1.1f gives about 1.1000000238, not the
  // double nearest to 1.1.
  const DoubleCase cases[] = {
      {"numeric 0 (no digits)", numeric(kPos, 0, 0, {}), 0.0},
      {"numeric 0.000 (zero groups)", numeric(kPos, 1, 3, {0, 0}), 0.0},
      {"numeric 1", numeric(kPos, 0, 0, {1}), 1.0},
      {"numeric -12.5", numeric(kNeg, 0, 1, {12, 5000}), -12.5},
      {"numeric 0.1", numeric(kPos, -1, 1, {1000}), 0.1},
      {"numeric 1e-7", numeric(kPos, -2, 7, {10}), 1e-7},
      {"numeric -0.000001", numeric(kNeg, -2, 6, {100}), -0.000001},
      {"numeric 1e-20", numeric(kPos, -5, 20, {1}), 1e-20},
      {"numeric 123456789.987654321", numeric(kPos, 2, 9, {1, 2345, 6789, 9876, 5432, 1000}),
       123456789.987654321},
      {"numeric 52.520008", numeric(kPos, 0, 6, {52, 5200, 800}), 52.520008},
      {"numeric 1e300", numeric(kPos, 75, 0, {1}), 1e300},
      {"numeric -1e300", numeric(kNeg, 75, 0, {1}), -1e300},
      {"numeric 1e400 overflows", numeric(kPos, 100, 0, {1}), kInf},
      {"numeric -1e400 overflows", numeric(kNeg, 100, 0, {1}), -kInf},
      {"numeric 1e-400 underflows", numeric(kPos, -100, 400, {1}), 0.0},
      {"numeric 5e-324 is the least subnormal", numeric(kPos, -81, 324, {5}), 5e-324},
      {"numeric 2.4e-324 rounds to zero", numeric(kPos, -81, 325, {2, 4000}), 0.0},
      {"numeric 2.5e-324 rounds up", numeric(kPos, -81, 325, {2, 5000}), 5e-324},
      {"numeric with leading zero groups", numeric(kPos, 2, 0, {0, 0, 5}), 5.0},
      {"numeric 2^53+1 ties to even", numeric(kPos, 3, 0, {9007, 1992, 5474, 993}),
       9007199254740992.0},
      {"numeric 2^53+1 and a tiny bit rounds up", pastHalfway(0, 1), 9007199254740994.0},
      // The deciding digit lies beyond 1000 significant digits.
      {"numeric 2^53+1 and a far tiny bit rounds up", pastHalfway(250, 1), 9007199254740994.0},
      {"numeric 2^53+1 and far zeros ties to even", pastHalfway(250, 0), 9007199254740992.0},
      // 1 + 2^-53 lies halfway between 1 and the next double; deciding it takes 55 digits.
      {"numeric 1 + 2^-53 ties to even",
       decimal("1.00000000000000011102230246251565404236316680908203125"), 1.0},
      {"numeric just above 1 + 2^-53 rounds up",
       decimal("1.00000000000000011102230246251565404236316680908203125000000000001"),
       1.0000000000000002},
      {"numeric just below 1 + 2^-53 rounds down",
       decimal("-1.00000000000000011102230246251565404236316680908203124999999999999"), -1.0},
      {"numeric 0.3 (from decimal)", decimal("0.3"), 0.3},
      {"numeric 1234.5678 (from decimal)", decimal("1234.5678"), 1234.5678},
      {"numeric NaN", numeric(kNaNSign, 0, 0, {}), kNaN},
      {"numeric Infinity", numeric(kPInf, 0, 0, {}), kInf},
      {"numeric -Infinity", numeric(kNInf, 0, 0, {}), -kInf},
      {"float8 0.1", float8(0.1), 0.1},
      {"float8 -0", float8(-0.0), -0.0},
      {"float8 NaN", float8(kNaN), kNaN},
      {"float8 -inf", float8(-kInf), -kInf},
      {"float4 1.1 widened exactly", float4(1.1f), static_cast<double>(1.1f)},
      {"float4 least subnormal", float4(0x1p-149f), 0x1p-149},
      {"int2 -32768", int2(-32768), -32768.0},
      {"int4 2147483647", int4(2147483647), 2147483647.0},
      {"int8 2^53+1 rounds to even", int8(9007199254740993), 9007199254740992.0},
      {"int8 min", int8(kInt64Min), -0x1p63},
  };
  for (const auto& c : cases) {
    auto got = decodeDouble(c.in.field());
    // ASSERT rather than EXPECT, because *got must not be read after a failed conversion. It ends
    // the whole test, so later rows are not tried.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_TRUE(sameDouble(*got, c.want)) << c.name << ": got " << *got << ", want " << c.want;
  }
}

// --- integer target ------------------------------------------------------------------------

struct IntCase {
  const char* name;
  Wire in;
  // Not compared when error is set; those rows hold 0.
  int64_t want;
  const char* error;  // a part of the error text, or nullptr when the value converts
};

// Whether a numeric is whole depends on its groups, not its scale: 5.000 and 5.0000 with a zero
// group both give 5. Groups up to the point that are not sent count as zero, so {1} with weight 2
// is 1 * 10000^2 = 100000000.
TEST(PgBinaryInt, AcceptsWholeValuesInRangeOnly) {
  // The magnitude of int64 min, 9223372036854775808, is one more than int64 max, so the same
  // digits must be accepted with a minus sign and refused without one. The float8 rows draw the
  // same line: -2^63 converts and 2^63 does not.
  const IntCase cases[] = {
      {"int2 min", int2(-32768), -32768, nullptr},
      {"int4 min", int4(kInt32Min), kInt32Min, nullptr},
      {"int8 max", int8(kInt64Max), kInt64Max, nullptr},
      {"int8 min", int8(kInt64Min), kInt64Min, nullptr},
      {"numeric 0", numeric(kPos, 0, 0, {}), 0, nullptr},
      {"numeric 42", numeric(kPos, 0, 0, {42}), 42, nullptr},
      {"numeric -42", numeric(kNeg, 0, 0, {42}), -42, nullptr},
      {"numeric 5.000", numeric(kPos, 0, 3, {5}), 5, nullptr},
      {"numeric 5.0000 with its zero group sent", numeric(kPos, 0, 4, {5, 0}), 5, nullptr},
      {"numeric 1e8 (implied zero groups)", numeric(kPos, 2, 0, {1}), 100000000, nullptr},
      {"numeric int64 max", numeric(kPos, 4, 0, {922, 3372, 368, 5477, 5807}), kInt64Max, nullptr},
      {"numeric int64 min", numeric(kNeg, 4, 0, {922, 3372, 368, 5477, 5808}), kInt64Min, nullptr},
      {"numeric int64 max + 1", numeric(kPos, 4, 0, {922, 3372, 368, 5477, 5808}), 0,
       "cannot store 9223372036854775808 into integer: outside the signed 64-bit range"},
      {"numeric int64 min - 1", numeric(kNeg, 4, 0, {922, 3372, 368, 5477, 5809}), 0,
       "-9223372036854775809"},
      {"numeric 1e40", numeric(kPos, 10, 0, {1}), 0, "outside the signed 64-bit range"},
      {"numeric 2.5", numeric(kPos, 0, 1, {2, 5000}), 0,
       "cannot store 2.5 into integer: not a whole number"},
      {"numeric -0.0001", numeric(kNeg, -1, 4, {1}), 0, "-0.0001 into integer: not a whole"},
      {"numeric 1e-20", numeric(kPos, -5, 20, {1}), 0, "0.00000000000000000001 into integer"},
      {"numeric NaN", numeric(kNaNSign, 0, 0, {}), 0, "cannot store NaN into integer"},
      {"numeric Infinity", numeric(kPInf, 0, 0, {}), 0, "Infinity into integer: outside"},
      {"float8 3", float8(3.0), 3, nullptr},
      {"float8 -2^63", float8(-0x1p63), kInt64Min, nullptr},
      {"float8 2^63", float8(0x1p63), 0, "cannot store 9223372036854775808 into integer"},
      {"float8 2.5", float8(2.5), 0, "cannot store 2.5 into integer: not a whole number"},
      {"float8 NaN", float8(kNaN), 0, "NaN"},
      {"float8 -inf", float8(-kInf), 0, "-Infinity into integer: outside"},
      {"float4 16777216", float4(16777216.0f), 16777216, nullptr},
      {"float4 0.1 names the float4 value", float4(0.1f), 0, "cannot store 0.1 into integer"},
  };
  for (const auto& c : cases) {
    auto got = decodeInt(c.in.field());
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": got " << *got;
      // A search for a part, so a row may pin the whole message or only the value or reason in it.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

// --- text target ---------------------------------------------------------------------------

Wire uuid(std::array<uint8_t, 16> b) { return Wire{kUuidOid, {b.begin(), b.end()}}; }

// Character types pass through unchanged, padding included, and OIDs from kFirstUserOid up are
// taken as enum labels. A uuid arrives as 16 raw bytes and becomes 36 lower-case characters, with
// hyphens after bytes 4, 6, 8 and 10. Integers become decimal text.
TEST(PgBinaryText, BorrowsCharactersAndFormatsUuidsAndIntegers) {
  struct Case {
    const char* name;
    Wire in;
    std::string_view want;
  } const cases[] = {
      {"text", chars(kTextOid, "Hauptbahnhof <Süd> & \"Nord\""), "Hauptbahnhof <Süd> & \"Nord\""},
      {"empty text", chars(kTextOid, ""), ""},
      {"varchar", chars(kVarcharOid, "varchar"), "varchar"},
      {"char(n) keeps its padding", chars(kBpcharOid, "ab  "), "ab  "},
      {"name", chars(kNameOid, "x"), "x"},
      {"enum label (first user OID)", chars(kFirstUserOid, "OPEN"), "OPEN"},
      {"enum label (later OID)", chars(98765, "CLOSED"), "CLOSED"},
      {"uuid",
       uuid({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
             0xee, 0xff}),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"uuid all ones",
       uuid({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0xff, 0xff}),
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"int2 min", int2(-32768), "-32768"},
      {"int4 0", int4(0), "0"},
      {"int8 min", int8(kInt64Min), "-9223372036854775808"},
      {"int8 max", int8(kInt64Max), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    // Text that has to be formatted needs room outside the field, so the scratch must live until
    // the comparison below is done.
    TextScratch scratch;
    auto got = decodeText(c.in.field(), scratch);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A copy would pass the content checks above but fail this one: for character types the result
// must point at the wire bytes themselves. The caller therefore has to keep the field's buffer
// alive while it uses the text.
TEST(PgBinaryText, BorrowsFromTheFieldItself) {
  Wire w = chars(kTextOid, "borrowed");
  TextScratch scratch;
  auto got = decodeText(w.field(), scratch);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data(), w.bytes.data());
}

// --- instant target ------------------------------------------------------------------------

TEST(PgBinaryInstant, CountsFromTheRightEpochInTheRightZone) {
  // These instants count from 1970. The rows subtract kUnixMicrosAt2000 to get what the server
  // sends and expect the constant back.
  constexpr int64_t kMicros2025 = 1'746'088'200'123'456;  // 2025-05-01 08:30:00.123456 UTC
  constexpr int64_t kMoonLanding = -14'182'940'000'000;   // 1969-07-20 20:17:40 UTC
  constexpr int64_t kDay = 86'400'000'000;
  struct Case {
    const char* name;
    Wire in;
    // The second member, local, is true in the timestamptz rows and false for timestamp and date.
    Instant want;
  } const cases[] = {
      {"timestamp at the 2000 epoch", timestamp(0), {kUnixMicrosAt2000, false}},
      {"timestamptz at the 2000 epoch", timestamptz(0), {kUnixMicrosAt2000, true}},
      {"timestamp 2025", timestamp(kMicros2025 - kUnixMicrosAt2000), {kMicros2025, false}},
      {"timestamptz 2025", timestamptz(kMicros2025 - kUnixMicrosAt2000), {kMicros2025, true}},
      {"timestamp one microsecond before 2000", timestamp(-1), {kUnixMicrosAt2000 - 1, false}},
      {"timestamp one microsecond before 1970", timestamp(-kUnixMicrosAt2000 - 1), {-1, false}},
      {"timestamp 1969-07-20", timestamp(kMoonLanding - kUnixMicrosAt2000), {kMoonLanding, false}},
      {"timestamp latest that fits", timestamp(kInt64Max - kUnixMicrosAt2000), {kInt64Max, false}},
      {"timestamp least above -infinity",
       timestamp(kInt64Min + 1),
       {kInt64Min + 1 + kUnixMicrosAt2000, false}},
      {"date 2000-01-01", date(0), {kUnixMicrosAt2000, false}},
      {"date 1999-12-31", date(-1), {kUnixMicrosAt2000 - kDay, false}},
      {"date 1969-12-31", date(-10958), {-kDay, false}},
      {"date 1900-01-01", date(-36524), {-2'208'988'800'000'000, false}},
  };
  // 1970-01-01 is day -10957 on the wire, so the date row with -10958 must give minus one day.
  // Negative results are ordinary instants before 1970.
  for (const auto& c : cases) {
    auto got = decodeInstant(c.in.field());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got->unixMicros, c.want.unixMicros) << c.name;
    EXPECT_EQ(got->local, c.want.local) << c.name;
  }
}

// The ends of the integer range are reserved for infinity: int64 for both timestamp types, int32
// for date. Finite values near them fail by overflow instead. Moving to 1970 only adds, so a
// timestamp can overflow at the upper end but not at int64 min + 1. A date can overflow at both
// ends: 2147483646 days * 86400000000 is about 1.86e20, beyond the 9.22e18 of int64.
TEST(PgBinaryInstant, RefusesInfinityAndValuesBeyondTheMicrosecondRange) {
  struct Case {
    const char* name;
    Wire in;
    const char* error;
  } const cases[] = {
      {"timestamp infinity", timestamp(kInt64Max), "cannot store infinity into an instant"},
      {"timestamp -infinity", timestamp(kInt64Min), "cannot store -infinity into an instant"},
      {"timestamptz infinity", timestamptz(kInt64Max), "cannot store infinity into an instant"},
      {"timestamptz -infinity", timestamptz(kInt64Min), "cannot store -infinity into an instant"},
      {"date infinity", date(kInt32Max), "cannot store infinity into an instant"},
      {"date -infinity", date(kInt32Min), "cannot store -infinity into an instant"},
      {"timestamp one past the latest", timestamp(kInt64Max - kUnixMicrosAt2000 + 1),
       "cannot store timestamp 294247-01-10 04:00:54.775808 into an instant: out of range"},
      {"timestamptz near +infinity", timestamptz(kInt64Max - 1),
       "cannot store timestamptz 294277-01-09 04:00:54.775806 into an instant: out of range"},
      {"date near +infinity", date(kInt32Max - 1),
       "cannot store date 5881610-07-10 into an instant: out of range"},
      {"date near -infinity", date(kInt32Min + 1),
       "cannot store date -5877611-06-23 into an instant: out of range"},
  };
  for (const auto& c : cases) {
    auto got = decodeInstant(c.in.field());
    ASSERT_FALSE(got.ok()) << c.name;
    // The whole message is compared, including the calendar date, which has to be worked out for a
    // value that an Instant cannot hold.
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// --- failures shared by all targets --------------------------------------------------------

enum class Target { kText, kDouble, kInt, kInstant };

// Runs one decoder and folds both outcomes into a string, so one table can cover all targets. A
// success starts with "ok: " and shows the value that was accepted, which makes a mismatch easy to
// read.
std::string failureOf(Target t, const Field& f) {
  // Has to outlive the decoded text, which is copied into the returned string before this goes
  // away.
  TextScratch scratch;
  switch (t) {
    case Target::kText: {
      auto r = decodeText(f, scratch);
      return r.ok() ? "ok: " + std::string(*r) : r.error();
    }
    case Target::kDouble: {
      auto r = decodeDouble(f);
      return r.ok() ? "ok: " + std::to_string(*r) : r.error();
    }
    case Target::kInt: {
      auto r = decodeInt(f);
      return r.ok() ? "ok: " + std::to_string(*r) : r.error();
    }
    case Target::kInstant: {
      auto r = decodeInstant(f);
      return r.ok() ? "ok: " + std::to_string(r->unixMicros) : r.error();
    }
  }
  // Not reached for the enumerators above, since each case returns.
  return "";
}

struct FailureCase {
  const char* name;
  Target target;
  Wire in;
  const char* error;  // a part of the error text
};

// A NULL has length -1, so it must be recognised before the length is checked against the type, or
// it would be reported as malformed. The message names the target, not the column type: int4 and
// numeric both give "integer".
TEST(PgBinaryFailures, NullIsRefusedByEveryTarget) {
  const FailureCase cases[] = {
      {"text", Target::kText, nullOf(kTextOid), "cannot store NULL into text"},
      {"uuid as text", Target::kText, nullOf(kUuidOid), "cannot store NULL into text"},
      {"enum as text", Target::kText, nullOf(kFirstUserOid), "cannot store NULL into text"},
      {"float8", Target::kDouble, nullOf(kFloat8Oid), "cannot store NULL into double"},
      {"numeric as double", Target::kDouble, nullOf(kNumericOid), "cannot store NULL into double"},
      {"int4", Target::kInt, nullOf(kInt4Oid), "cannot store NULL into integer"},
      {"numeric as integer", Target::kInt, nullOf(kNumericOid), "cannot store NULL into integer"},
      {"timestamp", Target::kInstant, nullOf(kTimestampOid), "cannot store NULL into instant"},
      {"timestamptz", Target::kInstant, nullOf(kTimestamptzOid), "cannot store NULL into instant"},
      {"date", Target::kInstant, nullOf(kDateOid), "cannot store NULL into instant"},
  };
  for (const auto& c : cases) {
    // The whole message has to match here; the test of malformed lengths below is the one that
    // settles for a part.
    EXPECT_EQ(failureOf(c.target, c.in.field()), c.error) << c.name;
  }
}

// The pair of type and target decides, not the content: the text "1.5" is not parsed for a double,
// and a float8 is not formatted as text. OID 16383 is refused as text, while 16384, the first user
// OID, is read as an enum label.
TEST(PgBinaryFailures, UnacceptedTypesAreNamedByOid) {
  const FailureCase cases[] = {
      {"bool as text", Target::kText, raw(kBoolOid, 1),
       "cannot store a column of type OID 16 into text"},
      {"bytea as text", Target::kText, raw(kByteaOid, 3),
       "cannot store a column of type OID 17 into text"},
      {"json as text", Target::kText, raw(114, 2),
       "cannot store a column of type OID 114 into text"},
      {"last built-in OID as text", Target::kText, raw(kFirstUserOid - 1, 2),
       "cannot store a column of type OID 16383 into text"},
      {"float8 as text", Target::kText, float8(1.0),
       "cannot store a column of type OID 701 into text"},
      {"text as double", Target::kDouble, chars(kTextOid, "1.5"),
       "cannot store a column of type OID 25 into double"},
      {"enum as double", Target::kDouble, chars(kFirstUserOid, "1"),
       "cannot store a column of type OID 16384 into double"},
      {"bool as integer", Target::kInt, raw(kBoolOid, 1),
       "cannot store a column of type OID 16 into integer"},
      {"text as integer", Target::kInt, chars(kTextOid, "1"),
       "cannot store a column of type OID 25 into integer"},
      {"int8 as instant", Target::kInstant, int8(0),
       "cannot store a column of type OID 20 into instant"},
      {"text as instant", Target::kInstant, chars(kTextOid, "2025-05-01"),
       "cannot store a column of type OID 25 into instant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.target, c.in.field()), c.error) << c.name;
  }
}

// A length must be checked before the bytes it covers are read. A numeric takes 8 header bytes and
// 2 for each group, so a header that claims 2 groups needs 12 bytes and the row that sends one has
// 10. The right length is not enough: digits outside 0 to 9999, unknown signs and too large a
// scale are refused as well.
TEST(PgBinaryFailures, MalformedLengthsAreErrorsNotOverReads) {
  const FailureCase cases[] = {
      {"int2 of 3 bytes as text", Target::kText, raw(kInt2Oid, 3),
       "malformed int2 value: length 3"},
      {"int8 of 4 bytes as text", Target::kText, raw(kInt8Oid, 4), "malformed int8 value"},
      {"uuid of 15 bytes", Target::kText, raw(kUuidOid, 15), "malformed uuid value: length 15"},
      {"uuid of 17 bytes", Target::kText, raw(kUuidOid, 17), "malformed uuid value: length 17"},
      {"text of length -2", Target::kText, Wire{kTextOid, {}, false}, ""},
      {"float8 of 4 bytes", Target::kDouble, raw(kFloat8Oid, 4),
       "malformed float8 value: length 4"},
      {"float4 of 8 bytes", Target::kDouble, raw(kFloat4Oid, 8),
       "malformed float4 value: length 8"},
      {"int4 of 0 bytes as double", Target::kDouble, raw(kInt4Oid, 0), "malformed int4 value"},
      {"int4 of 2 bytes", Target::kInt, raw(kInt4Oid, 2), "malformed int4 value: length 2"},
      {"float8 of 7 bytes as integer", Target::kInt, raw(kFloat8Oid, 7), "malformed float8 value"},
      {"timestamp of 4 bytes", Target::kInstant, raw(kTimestampOid, 4),
       "malformed timestamp value"},
      {"timestamptz of 9 bytes", Target::kInstant, raw(kTimestamptzOid, 9),
       "malformed timestamptz"},
      {"date of 8 bytes", Target::kInstant, raw(kDateOid, 8), "malformed date value: length 8"},
      {"numeric shorter than its header", Target::kDouble, raw(kNumericOid, 7),
       "malformed numeric value: length 7"},
      {"numeric missing a digit", Target::kDouble, numeric(kPos, 0, 0, {1}, 2),
       "malformed numeric value: length 10 for 2 digits"},
      {"numeric with a digit too many", Target::kInt, numeric(kPos, 0, 0, {1, 2}, 1),
       "malformed numeric value: length 12 for 1 digits"},
      {"numeric with negative ndigits", Target::kDouble, numeric(kPos, 0, 0, {}, -2),
       "malformed numeric value"},
      {"numeric digit above 9999", Target::kDouble, numeric(kPos, 0, 0, {10000}),
       "malformed numeric value: digit 10000"},
      {"numeric negative digit", Target::kInt, numeric(kPos, 0, 0, {-1}),
       "malformed numeric value: digit -1"},
      {"numeric unknown sign", Target::kDouble, numeric(0x1234, 0, 0, {1}),
       "malformed numeric value: sign 4660"},
      {"numeric scale out of range", Target::kInt, numeric(kPos, 0, 0x4000, {1}),
       "malformed numeric value: scale 16384"},
  };
  for (const auto& c : cases) {
    // A copy that can be altered, since a Wire can express only its real length or -1.
    Field f = c.in.field();
    std::string want = c.error;
    // An empty error marks the row whose length is overwritten. The text has to be replaced too,
    // because find() of an empty string succeeds in any message.
    if (want.empty()) {  // a length libpq never reports
      f.len = -2;
      want = "malformed field length -2";
    }
    std::string got = failureOf(c.target, f);
    EXPECT_NE(got.find(want), std::string::npos) << c.name << ": " << got;
    // The wanted part could also occur inside a decoded value, so success is ruled out separately.
    // Searching backwards from position 0 finds "ok: " only at the very start.
    EXPECT_NE(got.rfind("ok: ", 0), 0u) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace velmor::pg

// --- candidate row -------------------------------------------------------------------------

namespace velmor::matching {
namespace {

using namespace velmor::pg;

// Adding kUnixMicrosAt2000 gives 1746088200000000, the start time that the row test expects.
constexpr int64_t kStart = 799'403'400'000'000;  // 2025-05-01 08:30:00, from 2000-01-01

// A well-formed candidate row; tests replace single columns.
class CandidateRowTest : public ::testing::Test {
 protected:
  // The order is the column order, since tests and error messages go by position. Doubles arrive
  // as float8, float4 and numeric, and texts as text, varchar, uuid and enum. Column 13 is NULL
  // and column 14 is empty text, so the row holds both an absent and an empty optional.
  CandidateRowTest()
      : wires_{chars(kTextOid, "ride-1"),
               uuid({0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8, 0xbb, 0x6d, 0x6b, 0xb9, 0xbd,
                     0x38, 0x0a, 0x11}),
               chars(kVarcharOid, "Alexanderplatz"),
               float8(52.5219),
               numeric(kPos, 0, 4, {13, 4132}),
               chars(kTextOid, "Potsdamer Platz"),
               float4(52.5f),
               float8(13.376),
               numeric(kPos, 0, 2, {12, 5000}),
               int2(3),
               timestamp(kStart),
               chars(kFirstUserOid, "OPEN"),
               chars(kTextOid, "Anna"),
               nullOf(kTextOid),
               chars(kTextOid, ""),
               chars(kTextOid, "B-AB 123")} {}

  Result<CandidateRow> convert() {
    // Refilled on each call, because a Field points into its Wire's buffer and would be left
    // dangling or stale once a test replaces that Wire.
    for (int i = 0; i < kCandidateColumns; ++i) fields_[i] = wires_[i].field();
    return convertRow(fields_, scratch_);
  }

  std::array<Wire, kCandidateColumns> wires_;
  std::array<Field, kCandidateColumns> fields_{};
  // Room for texts that have to be formatted, such as the uuid. As a member it outlives the row
  // that convert() returns, but the next call uses the same room, so do not rely on an earlier
  // row's texts after it.
  RowScratch scratch_{};
};

// The doubles are compared exactly: numeric {13, 4132} must give the same double as the literal
// 13.4132. 52.5 has an exact float4 form, so widening does not change it.
TEST_F(CandidateRowTest, FillsEveryTargetInPositionOrder) {
  auto row = convert();
  ASSERT_TRUE(row.ok()) << row.error();
  const Ride& r = row->ride;
  EXPECT_EQ(r.ID, "ride-1");
  EXPECT_EQ(r.DriverID, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(r.OriginName, "Alexanderplatz");
  EXPECT_EQ(r.OriginLat, 52.5219);
  EXPECT_EQ(r.OriginLng, 13.4132);
  EXPECT_EQ(r.DestName, "Potsdamer Platz");
  EXPECT_EQ(r.DestLat, 52.5);
  EXPECT_EQ(r.DestLng, 13.376);
  EXPECT_EQ(r.Price, 12.5);
  EXPECT_EQ(r.Seats, 3);
  EXPECT_EQ(r.StartTime, (Instant{1'746'088'200'000'000, false}));
  EXPECT_EQ(r.Status, "OPEN");
  EXPECT_EQ(row->driverName, "Anna");
  EXPECT_EQ(row->driverAvatar, std::nullopt);
  ASSERT_TRUE(row->vModel.has_value());  // empty, not absent
  EXPECT_EQ(*row->vModel, "");
  EXPECT_EQ(row->vPlate, "B-AB 123");
}

// Produced texts must each keep their own scratch slot.
TEST_F(CandidateRowTest, ProducedTextsDoNotOverwriteEachOther) {
  // With the uuid left in column 1, five text columns now hold types that are formatted rather
  // than borrowed. Their expected texts all differ, so a shared slot would show as one text
  // turning up in two columns.
  wires_[0] = int8(-9000000000);
  wires_[11] = int4(7);
  wires_[12] = uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  wires_[15] = int2(-5);
  auto row = convert();
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->ride.ID, "-9000000000");
  EXPECT_EQ(row->ride.DriverID, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(row->ride.Status, "7");
  EXPECT_EQ(row->driverName, "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(row->vPlate, "-5");
}

// Puts a NULL in one column at a time. Columns 13 to 15 become an absent optional; for the others
// the error is the decoder's message behind the column's position and name.
TEST_F(CandidateRowTest, NullIsAbsentOnlyInTheThreeOptionalColumns) {
  struct Case {
    int pos;
    const char* error;  // nullptr: the row converts
  } const cases[] = {
      {0, "column 0 (r.id): cannot store NULL into text"},
      {1, "column 1 (r.\"driverId\"): cannot store NULL into text"},
      {2, "column 2 (r.\"originName\"): cannot store NULL into text"},
      {3, "column 3 (r.\"originLat\"): cannot store NULL into double"},
      {4, "column 4 (r.\"originLng\"): cannot store NULL into double"},
      {5, "column 5 (r.\"destName\"): cannot store NULL into text"},
      {6, "column 6 (r.\"destLat\"): cannot store NULL into double"},
      {7, "column 7 (r.\"destLng\"): cannot store NULL into double"},
      {8, "column 8 (r.price): cannot store NULL into double"},
      {9, "column 9 (r.\"availableSeats\"): cannot store NULL into integer"},
      {10, "column 10 (r.\"startTime\"): cannot store NULL into instant"},
      {11, "column 11 (r.status): cannot store NULL into text"},
      {12, "column 12 (u.name): cannot store NULL into text"},
      {13, nullptr},
      {14, nullptr},
      {15, nullptr},
  };
  for (const auto& c : cases) {
    Wire saved = wires_[c.pos];
    // The type stays the same, so the NULL is the only thing that can make the column fail.
    wires_[c.pos] = nullOf(saved.oid);
    auto row = convert();
    if (c.error == nullptr) {
      ASSERT_TRUE(row.ok()) << c.pos << ": " << row.error();
      // Picks the optional that belongs to the column under test; the others need not be absent.
      EXPECT_EQ(c.pos == 13   ? row->driverAvatar
                : c.pos == 14 ? row->vModel
                              : row->vPlate,
                std::nullopt)
          << c.pos;
    } else {
      ASSERT_FALSE(row.ok()) << c.pos;
      EXPECT_EQ(row.error(), c.error);
    }
    // Without this, the next round would still fail at this lower column and report its error
    // instead.
    wires_[c.pos] = saved;
  }
}

TEST_F(CandidateRowTest, TheFirstFailingColumnDecides) {
  // Columns 12, 10 and 3 are broken in three different ways: a NULL, an infinity and a wrong type.
  // The lowest position must be reported, whatever the kind of failure.
  wires_[12] = nullOf(kTextOid);
  wires_[10] = timestamp(std::numeric_limits<int64_t>::max());
  wires_[3] = chars(kTextOid, "52.5");
  auto row = convert();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(),
            "column 3 (r.\"originLat\"): cannot store a column of type OID 25 into double");

  // With column 3 repaired, column 10 is the first to fail and still hides the NULL in column 12.
  wires_[3] = float8(52.5);
  row = convert();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), "column 10 (r.\"startTime\"): cannot store infinity into an instant");
}

TEST_F(CandidateRowTest, OptionalColumnsStillRefuseUnacceptedTypes) {
  // The value is present but of the wrong type. Only NULL may turn into an absent optional; other
  // failures in these columns must still fail the row.
  wires_[14] = float8(1.0);
  auto row = convert();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), "column 14 (v.model): cannot store a column of type OID 701 into text");
}

TEST_F(CandidateRowTest, FractionalSeatsNameTheValue) {
  // This is 2 + 5000/10000 = 2.5. A seat count is neither rounded nor cut to 2, and the error has
  // to show the value as well as the column.
  wires_[9] = numeric(kPos, 0, 1, {2, 5000});
  auto row = convert();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(),
            "column 9 (r.\"availableSeats\"): cannot store 2.5 into integer: not a whole number");
}

}  // namespace
}  // namespace velmor::matching
