/*
 * Checks parseDuration against tables of inputs. Valid texts must give an exact nanosecond count
 * and invalid ones an exact error message. Each table feeds one of two parameterized tests, so a
 * new case is a new row. Together the rows pin down the grammar (one leading sign, then number and
 * unit pairs), the handling of fractions, and both ends of the signed 64-bit range.
 */
#include "pg/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace velmor::pg {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A duration is a signed 64-bit count of nanoseconds, so these are the largest and smallest ones
// that can be expressed. The negative side reaches one further.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ValidCase {
  std::string text;
  nanoseconds expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ValidCase. It
// makes a failure show the input text.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DurationValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(DurationValidTest, Parses) {
  const auto result = parseDuration(GetParam().text);
  // Fatal, because the next line reads a value that exists just on success.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->count(), GetParam().expected.count());
}

// A lone zero, signed or not, is the one number accepted without a unit; "00" is among the errors
// below. Leading zeros do not make a number octal.
INSTANTIATE_TEST_SUITE_P(
    Simple, DurationValidTest,
    ::testing::Values(ValidCase{"0", nanoseconds(0)}, ValidCase{"-0", nanoseconds(0)},
                      ValidCase{"+0", nanoseconds(0)}, ValidCase{"0s", nanoseconds(0)},
                      ValidCase{"5s", seconds(5)}, ValidCase{"1478s", seconds(1478)},
                      ValidCase{"-5s", seconds(-5)}, ValidCase{"+5s", seconds(5)},
                      ValidCase{"-0s", nanoseconds(0)}, ValidCase{"007s", seconds(7)}));

// Microseconds have three spellings. Both non-ASCII ones are given as UTF-8 bytes, and the hex
// escape ends before the "s" because that is not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Units, DurationValidTest,
    ::testing::Values(ValidCase{"10ns", nanoseconds(10)}, ValidCase{"11us", microseconds(11)},
                      ValidCase{"12\xC2\xB5s", microseconds(12)},  // micro sign
                      ValidCase{"12\xCE\xBCs", microseconds(12)},  // Greek mu
                      ValidCase{"13ms", milliseconds(13)}, ValidCase{"14s", seconds(14)},
                      ValidCase{"15m", minutes(15)}, ValidCase{"16h", hours(16)}));

// Digits may be missing on one side of the point. 0.3333333333333333333h is short of 20 minutes by
// far less than a nanosecond, yet exactly 20 minutes is expected, so plain truncation to
// 1199999999999 ns would fail. The last row works out to about 2988372539827.72 ns and expects the
// part below a nanosecond to be cut off, not rounded up.
INSTANTIATE_TEST_SUITE_P(
    Fractions, DurationValidTest,
    ::testing::Values(ValidCase{"5.0s", seconds(5)}, ValidCase{"5.6s", milliseconds(5600)},
                      ValidCase{"5.s", seconds(5)}, ValidCase{".5s", milliseconds(500)},
                      ValidCase{"1.004s", milliseconds(1004)},
                      ValidCase{"1.0040s", milliseconds(1004)},
                      ValidCase{"100.00100s", milliseconds(100001)}, ValidCase{"1.5h", minutes(90)},
                      ValidCase{"0.3333333333333333333h", minutes(20)},
                      // digits beyond int64 precision are dropped, not an overflow
                      ValidCase{"0.100000000000000000000h", minutes(6)},
                      ValidCase{"0.830103483285477580700h", nanoseconds(2988372539827)}));

// The sign covers the whole text, not just the first term: "-2m3.4s" is -(120 + 3.4) s, or -123400
// ms.
INSTANTIATE_TEST_SUITE_P(Compound, DurationValidTest,
                         ::testing::Values(ValidCase{"1h30m", minutes(90)},
                                           ValidCase{"3h30m", minutes(210)},
                                           ValidCase{"10.5s4m", milliseconds(250500)},
                                           ValidCase{"-2m3.4s", milliseconds(-123400)},
                                           ValidCase{"1h2m3s4ms5us6ns", nanoseconds(3723004005006)},
                                           ValidCase{"39h9m14.425s", milliseconds(140954425)},
                                           // units may repeat and come in any order
                                           ValidCase{"1s1s", seconds(2)},
                                           ValidCase{"1m1h", minutes(61)}));

// These rows reach the two limits exactly, as one term, through a fraction and as a sum. The
// magnitude of kMin is 2^63, one more than a signed 64-bit integer holds, so the digits cannot be
// collected in one and negated afterwards. 9007199254740993 is 2^53 + 1, which a double cannot
// represent: a parser going through floating point would lose the final 1.
INSTANTIATE_TEST_SUITE_P(
    Limits, DurationValidTest,
    ::testing::Values(ValidCase{"9223372036854775807ns", nanoseconds(kMax)},
                      ValidCase{"9223372036854775.807us", nanoseconds(kMax)},
                      ValidCase{"9223372036s854ms775us807ns", nanoseconds(kMax)},
                      ValidCase{"-9223372036854775808ns", nanoseconds(kMin)},
                      ValidCase{"-9223372036854775.808us", nanoseconds(kMin)},
                      ValidCase{"-9223372036s854ms775us808ns", nanoseconds(kMin)},
                      ValidCase{"-2562047h47m16.854775808s", nanoseconds(kMin)},
                      ValidCase{"9007199254740993ns", nanoseconds(9007199254740993)}));

struct ErrorCase {
  std::string text;
  std::string expected;  // the whole error text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DurationErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DurationErrorTest, Fails) {
  const auto result = parseDuration(GetParam().text);
  // The message is evaluated just when the assertion fails, which is when there is a value to
  // print.
  ASSERT_FALSE(result.ok()) << "parsed as " << result->count() << "ns";
  EXPECT_EQ(result.error(), GetParam().expected);
}

// A number needs at least one digit, on either side of the point. A second sign or a leading space
// is refused, and in all these rows the message quotes the entire input.
INSTANTIATE_TEST_SUITE_P(Syntax, DurationErrorTest,
                         ::testing::Values(ErrorCase{"", "invalid duration \"\""},
                                           ErrorCase{"-", "invalid duration \"-\""},
                                           ErrorCase{"s", "invalid duration \"s\""},
                                           ErrorCase{".", "invalid duration \".\""},
                                           ErrorCase{"-.", "invalid duration \"-.\""},
                                           ErrorCase{".s", "invalid duration \".s\""},
                                           ErrorCase{"+.s", "invalid duration \"+.s\""},
                                           ErrorCase{"--1s", "invalid duration \"--1s\""},
                                           ErrorCase{" 1s", "invalid duration \" 1s\""}));

// A good first term does not excuse a later one without a unit, as in "1h1". In "1..5s" the first
// number is "1.", and the second point ends the unit before it has begun. Units are
// case-sensitive, and a space becomes part of the unit's name. A newline appears in the message as
// the four characters \x0a, both in the unit and in the quoted input.
INSTANTIATE_TEST_SUITE_P(
    Units, DurationErrorTest,
    ::testing::Values(ErrorCase{"3", "missing unit in duration \"3\""},
                      ErrorCase{"00", "missing unit in duration \"00\""},
                      ErrorCase{"1.5", "missing unit in duration \"1.5\""},
                      ErrorCase{"1h1", "missing unit in duration \"1h1\""},
                      ErrorCase{"1..5s", "missing unit in duration \"1..5s\""},
                      // a unit runs to the next digit or ".", so a sign cannot start a new term
                      ErrorCase{"1s-1s", "unknown unit \"s-\" in duration \"1s-1s\""},
                      ErrorCase{"1d", "unknown unit \"d\" in duration \"1d\""},
                      ErrorCase{"1S", "unknown unit \"S\" in duration \"1S\""},
                      ErrorCase{"1 s", "unknown unit \" s\" in duration \"1 s\""},
                      ErrorCase{"1sec", "unknown unit \"sec\" in duration \"1sec\""},
                      ErrorCase{"1\xC2\xB5", "unknown unit \"\xC2\xB5\" in duration \"1\xC2\xB5\""},
                      ErrorCase{"1s\n", "unknown unit \"s\\x0a\" in duration \"1s\\x0a\""}));

// The first and third rows are one past kMax and kMin. In "9223372036854ms775us808ns" each term
// fits and the last one carries the sum over. 2562048h is 9223372800 s, above the limit of about
// 9223372036.85 s. The row of twenty nines is too large even for an unsigned 64-bit integer,
// before any unit is applied.
INSTANTIATE_TEST_SUITE_P(
    Overflow, DurationErrorTest,
    ::testing::Values(
        ErrorCase{"9223372036854775808ns", "duration \"9223372036854775808ns\" out of range"},
        ErrorCase{"9223372036854775810ns", "duration \"9223372036854775810ns\" out of range"},
        ErrorCase{"-9223372036854775809ns", "duration \"-9223372036854775809ns\" out of range"},
        ErrorCase{"9223372036854775.808us", "duration \"9223372036854775.808us\" out of range"},
        ErrorCase{"9223372036854ms775us808ns",
                  "duration \"9223372036854ms775us808ns\" out of range"},
        ErrorCase{"2562048h", "duration \"2562048h\" out of range"},
        ErrorCase{"99999999999999999999s", "duration \"99999999999999999999s\" out of range"},
        // two terms of 2^63 each would wrap an unsigned 64-bit sum back to 0
        ErrorCase{"-9223372036854775808ns9223372036854775808ns",
                  "duration \"-9223372036854775808ns9223372036854775808ns\" out of range"}));

}  // namespace
}  // namespace velmor::pg
