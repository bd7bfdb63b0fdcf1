/*
 * Pins down the exact text that the JSON append functions produce for strings, doubles, integers
 * and instants. String and double cases run through one parameterised test body each, while
 * integers and instants are looped over inside ordinary tests. Where a buffer starts with text in
 * it, that text must survive both an append and a refusal. Local-time tests change TZ for the
 * whole process, so they switch zones through a fixture that restores the old value.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace velmor::json {
namespace {

using velmor::Instant;

// ---- strings ----

struct StringCase {
  std::string input;
  std::string expected;  // without the surrounding quotes
};

// GoogleTest finds this overload by argument-dependent lookup. PrintToString quotes the input and
// escapes control bytes that would garble the test output.
void PrintTo(const StringCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class AppendStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(AppendStringTest, Escapes) {
  std::string out = "prefix:";
  appendString(out, GetParam().input);
  EXPECT_EQ(out, "prefix:\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, AppendStringTest,
    ::testing::Values(StringCase{"", ""}, StringCase{"Porta Nuova", "Porta Nuova"},
                      StringCase{"a\"b\\c", "a\\\"b\\\\c"},
                      StringCase{"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
                      StringCase{"\b\f\x01\x1f", "\\u0008\\u000c\\u0001\\u001f"},
                      StringCase{std::string("a\0b", 3), "a\\u0000b"},
                      StringCase{"<b>Tom & Jerry</b>",
                                 "\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e"},
                      // apostrophe, slash and DEL are copied
                      StringCase{"it's a/b\x7f", "it's a/b\x7f"}));

// Several inputs sit at range edges, such as U+D7FF and U+E000 on either side of the surrogates.
// U+2028 and U+2029 are escaped, but their neighbours ending in A7 and AA must pass through, so
// the last byte has to be checked exactly. The literal is split after A8 because the hex escape
// would otherwise swallow the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    ValidUtf8, AppendStringTest,
    ::testing::Values(StringCase{"Zürich €5 😀", "Zürich €5 😀"},
                      StringCase{"\xc2\x80", "\xc2\x80"},                  // U+0080
                      StringCase{"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF
                      StringCase{"\xee\x80\x80", "\xee\x80\x80"},          // U+E000
                      StringCase{"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
                      StringCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
                      StringCase{"a\xe2\x80\xa8"
                                 "b\xe2\x80\xa9",
                                 "a\\u2028b\\u2029"},
                      StringCase{"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"}));

INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, AppendStringTest,
    ::testing::Values(StringCase{"\x80", "\\ufffd"}, StringCase{"\xff", "\\ufffd"},
                      StringCase{"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                      // overlong forms
                      StringCase{"\xc0\xaf", "\\ufffd\\ufffd"},
                      StringCase{"\xc1\xbf", "\\ufffd\\ufffd"},
                      StringCase{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
                      StringCase{"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                      // surrogates and code points past U+10FFFF
                      StringCase{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                      StringCase{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                      // truncated sequences: each byte is replaced, decoding resumes right after it
                      StringCase{"\xe2\x82", "\\ufffd\\ufffd"},
                      StringCase{"\xe2\x82"
                                 "A",
                                 "\\ufffd\\ufffdA"},
                      StringCase{"a\xf0\x9f\x98", "a\\ufffd\\ufffd\\ufffd"},
                      StringCase{"\xc3<\xc3\xa9", "\\ufffd\\u003c\xc3\xa9"}));

// ---- numbers ----

struct DoubleCase {
  double value;
  std::string expected;
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.expected; }

class AppendDoubleTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(AppendDoubleTest, ShortestForm) {
  std::string out = "x";
  ASSERT_TRUE(appendDouble(out, GetParam().value));
  EXPECT_EQ(out, "x" + GetParam().expected);
}

// Plain notation covers zero and magnitudes from 1e-6 up to, but not including, 1e21. The last
// literal is 2^53 + 1, which a double cannot hold, so it has already rounded to 9007199254740992
// before the writer sees it.
INSTANTIATE_TEST_SUITE_P(
    Plain, AppendDoubleTest,
    ::testing::Values(DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{3000, "3000"},
                      DoubleCase{12.5, "12.5"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{-42.75, "-42.75"}, DoubleCase{12.63, "12.63"},
                      DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{999.4999999999999, "999.4999999999999"},
                      DoubleCase{1e-6, "0.000001"}, DoubleCase{-1e-6, "-0.000001"},
                      DoubleCase{1.25e-5, "0.0000125"}, DoubleCase{1e20, "100000000000000000000"},
                      // shortest digits padded with zeros, not the exact binary value
                      DoubleCase{1.2345678901234568e20, "123456789012345680000"},
                      DoubleCase{9.999999999999999e20, "999999999999999900000"},
                      DoubleCase{9007199254740993.0, "9007199254740992"}));

// Below 1e-6 and from 1e21 upward an exponent is written, with an explicit plus and no zero
// padding: 1e-7, not 1e-07. The last two cases are the smallest subnormal and the smallest normal
// double.
INSTANTIATE_TEST_SUITE_P(
    Exponent, AppendDoubleTest,
    ::testing::Values(DoubleCase{1e21, "1e+21"}, DoubleCase{-1e21, "-1e+21"},
                      DoubleCase{1.5e300, "1.5e+300"}, DoubleCase{1e100, "1e+100"},
                      DoubleCase{DBL_MAX, "1.7976931348623157e+308"}, DoubleCase{1e-7, "1e-7"},
                      DoubleCase{9.99e-7, "9.99e-7"}, DoubleCase{1.5e-10, "1.5e-10"},
                      DoubleCase{-2.5e-8, "-2.5e-8"}, DoubleCase{1e-100, "1e-100"},
                      DoubleCase{5e-324, "5e-324"},
                      DoubleCase{2.2250738585072014e-308, "2.2250738585072014e-308"}));

TEST(AppendDouble, RefusesNonFinite) {
  for (const double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out = "kept";
    EXPECT_FALSE(appendDouble(out, v)) << v;
    EXPECT_EQ(out, "kept");
  }
}

TEST(AppendInt, Decimal) {
  std::string out;
  // The minimum matters because its magnitude, 9223372036854775808, does not fit in int64_t, so a
  // writer that simply negated the value would overflow.
  for (const int64_t v : {int64_t{0}, int64_t{99}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
    appendInt(out, v);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "0 99 -1 -9223372036854775808 9223372036854775807 ");
}

// ---- instants ----

// Microseconds since the epoch of a UTC calendar time, through the C library (timegm), so the
// expectations do not share the writer's own date arithmetic.
int64_t utcMicros(int year, int month, int day, int hour, int minute, int second,
                  int64_t micros = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero, so year 0 becomes -1900 and May becomes
  // 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) * 1000000 + micros;
}

// Sets TZ for one test and puts the previous value back afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  // GoogleTest calls this even after a failed assertion, so a changed zone does not leak into
  // later tests. An empty saved_ stands for a TZ that was not set.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void useZone(const char* tz) {
    // Only the first call in a test saves the old value. A table test calls this once per case,
    // and later calls would otherwise record the previous case's zone as the one to restore.
    if (!captured_) {
      const char* old = std::getenv("TZ");
      // The text is copied now because the pointer from getenv may not stay valid once setenv
      // runs.
      if (old != nullptr) saved_ = old;
      captured_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool captured_ = false;
  std::optional<std::string> saved_;
};

// Lets refusals share a table with written instants: real output begins with a double quote, so it
// cannot equal the marker.
std::string instantText(Instant t) {
  std::string out;
  if (!appendInstant(out, t)) return "<refused>";
  return out;
}

TEST(AppendInstant, UtcCalendarAndFraction) {
  struct Case {
    int64_t micros;
    const char* expected;
  };
  // Trailing zeros of the fraction are dropped: 100 microseconds are .000100, written .0001. For
  // -500000 the whole second rounds down to -1, leaving 500000 to count forward, hence 23:59:59.5.
  // As 1900 and 2100 are not leap years, the second after 28 February 23:59:59 is 1 March.
  const Case cases[] = {
      {utcMicros(2025, 5, 1, 8, 30, 0), "\"2025-05-01T08:30:00Z\""},
      {utcMicros(2025, 5, 1, 8, 30, 0, 500000), "\"2025-05-01T08:30:00.5Z\""},
      {utcMicros(2025, 5, 1, 8, 30, 0, 123456), "\"2025-05-01T08:30:00.123456Z\""},
      {utcMicros(2025, 5, 1, 8, 30, 0, 100), "\"2025-05-01T08:30:00.0001Z\""},
      {utcMicros(2025, 5, 1, 8, 30, 0, 1), "\"2025-05-01T08:30:00.000001Z\""},
      {0, "\"1970-01-01T00:00:00Z\""},
      // before the epoch the fraction still counts forward from the whole second
      {-1, "\"1969-12-31T23:59:59.999999Z\""},
      {-500000, "\"1969-12-31T23:59:59.5Z\""},
      {utcMicros(1969, 7, 20, 20, 17, 40), "\"1969-07-20T20:17:40Z\""},
      // leap-year rules of the proleptic Gregorian calendar
      {utcMicros(2000, 2, 29, 12, 0, 0), "\"2000-02-29T12:00:00Z\""},
      {utcMicros(1900, 2, 28, 23, 59, 59) + 1000000, "\"1900-03-01T00:00:00Z\""},
      {utcMicros(1600, 2, 29, 0, 0, 0), "\"1600-02-29T00:00:00Z\""},
      {utcMicros(2100, 2, 28, 23, 59, 59) + 1000000, "\"2100-03-01T00:00:00Z\""},
      {utcMicros(0, 2, 29, 6, 7, 8), "\"0000-02-29T06:07:08Z\""},
      {utcMicros(0, 1, 1, 0, 0, 0), "\"0000-01-01T00:00:00Z\""},
      {utcMicros(33, 4, 3, 15, 0, 0), "\"0033-04-03T15:00:00Z\""},
      {utcMicros(9999, 12, 31, 23, 59, 59, 999999), "\"9999-12-31T23:59:59.999999Z\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instantText(Instant{c.micros, false}), c.expected) << c.micros;
  }
}

TEST(AppendInstant, RefusesYearsOutsideFourDigits) {
  const int64_t refused[] = {
      utcMicros(0, 1, 1, 0, 0, 0) - 1,  // 31 December of year -1
      utcMicros(10000, 1, 1, 0, 0, 0),     utcMicros(-4713, 11, 24, 12, 0, 0),
      std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
  };
  for (const int64_t micros : refused) {
    std::string out = "kept";
    EXPECT_FALSE(appendInstant(out, Instant{micros, false})) << micros;
    EXPECT_EQ(out, "kept");
  }
  // instantYear still answers for instants that appendInstant refuses, so a caller can name the
  // offending year.
  EXPECT_EQ(instantYear(Instant{utcMicros(10000, 1, 1, 0, 0, 0), false}), 10000);
  EXPECT_EQ(instantYear(Instant{utcMicros(0, 1, 1, 0, 0, 0) - 1, false}), -1);
}

TEST_F(LocalZoneTest, UtcInstantsIgnoreTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so this zone is two hours ahead
  // of UTC.
  useZone("<+02>-2");
  EXPECT_EQ(instantText(Instant{utcMicros(2025, 5, 1, 8, 30, 0), false}),
            "\"2025-05-01T08:30:00Z\"");
}

TEST_F(LocalZoneTest, LocalInstantsCarryTheZoneOffset) {
  struct Case {
    const char* tz;
    int64_t micros;
    const char* expected;
  };
  // The expected clock is UTC plus the full offset: 12:00:00 at -10:31:26 becomes 01:28:34, though
  // the suffix shows only -10:31. At the year limit, 00:30 UTC on 1 January 10000 is still 21:00
  // in year 9999 at -03:30 and is written, while 23:30 UTC on the last day of 9999 is already year
  // 10000 at +02:00 and is refused.
  const Case cases[] = {
      {"<+02>-2", utcMicros(2025, 5, 1, 8, 30, 0), "\"2025-05-01T10:30:00+02:00\""},
      {"UTC0", utcMicros(2025, 5, 1, 8, 30, 0, 250000), "\"2025-05-01T08:30:00.25Z\""},
      {"<-0330>3:30", utcMicros(2025, 5, 1, 1, 0, 0), "\"2025-04-30T21:30:00-03:30\""},
      {"<+0545>-5:45", utcMicros(1960, 1, 1, 0, 0, 0), "\"1960-01-01T05:45:00+05:45\""},
      // offset seconds move the clock but are not written; minutes are cut toward zero
      {"<+001932>-0:19:32", utcMicros(2025, 5, 1, 0, 0, 0), "\"2025-05-01T00:19:32+00:19\""},
      {"<-103126>10:31:26", utcMicros(2025, 5, 1, 12, 0, 0), "\"2025-05-01T01:28:34-10:31\""},
      // a non-zero offset under a minute is not UTC
      {"<+000030>-0:00:30", utcMicros(2025, 5, 1, 0, 0, 0), "\"2025-05-01T00:00:30+00:00\""},
      // the offset in force at that instant
      {"CET-1CEST,M3.5.0,M10.5.0/3", utcMicros(2025, 1, 15, 12, 0, 0),
       "\"2025-01-15T13:00:00+01:00\""},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utcMicros(2025, 7, 15, 12, 0, 0),
       "\"2025-07-15T14:00:00+02:00\""},
      // the year limit applies to the local calendar
      {"<-0330>3:30", utcMicros(10000, 1, 1, 0, 30, 0), "\"9999-12-31T21:00:00-03:30\""},
      {"<+02>-2", utcMicros(9999, 12, 31, 23, 30, 0), "<refused>"},
      {"<-0330>3:30", utcMicros(0, 1, 1, 0, 30, 0), "<refused>"},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(instantText(Instant{c.micros, true}), c.expected) << c.tz;
  }
}

}  // namespace
}  // namespace velmor::json
