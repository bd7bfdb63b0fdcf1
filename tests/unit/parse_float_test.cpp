/*
 * Checks parseCoordinate against tables of inputs and the doubles they must give. Text that is not
 * a number is expected to give plain 0, the same value as "0", so only the input itself tells a
 * refused text from an accepted zero. The tables feed one parameterised test, which hands each
 * Case to expectSame for a comparison of bits. Inputs of several hundred characters are built in a
 * separate test at the end.
 */
#include "text/parse_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velmor::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive subnormal, 2^-1074. Exactly half of it, 0x1p-1075, is a tie that rounds to
// zero.
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

struct Case {
  std::string input;
  // Rows for refused text write 0 here, which becomes +0.0. As bits are compared, a refused "-_1"
  // or "-nan" must not come back as -0.
  double expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failure messages then show the quoted input instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// Bit-for-bit, so that -0 differs from 0; any NaN matches any NaN.
void expectSame(const Case& c) {
  const double got = parseCoordinate(c.input);
  // Two NaNs may differ in sign and payload bits, so comparing bits would fail here.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << '"' << c.input << "\" gave " << got;
  } else {
    // With a plain ==, "-1e-400" could lose its sign unnoticed, because 0.0 == -0.0 holds.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.expected))
        << '"' << c.input << "\" gave " << got << ", expected " << c.expected;
  }
}

class ParseCoordinateTest : public ::testing::TestWithParam<Case> {};
TEST_P(ParseCoordinateTest, Value) { expectSame(GetParam()); }

// Either side of the point may be empty, as in ".5" and "7.". Leading zeros do not mean octal:
// "000012" is 12.
INSTANTIATE_TEST_SUITE_P(Decimal, ParseCoordinateTest,
                         ::testing::Values(Case{"0", 0.0}, Case{"-0", -0.0}, Case{"+0", 0.0},
                                           Case{"45.1", 45.1}, Case{"-33.5", -33.5},
                                           Case{"+7", 7.0}, Case{"1.5e1", 15.0},
                                           Case{"1.5E+1", 15.0}, Case{"15e-1", 1.5},
                                           Case{".5", 0.5}, Case{"7.", 7.0}, Case{"1.e2", 100.0},
                                           Case{"-.25", -0.25}, Case{"000012", 12.0},
                                           Case{"1e0", 1.0}, Case{"0.1", 0.1},
                                           Case{"179.99999999999997", 179.99999999999997}));

// The exponent after p is a decimal power of two: 0x1.8p1 is 1.5 * 2 = 3. Before the p, e is a
// digit, so 0x1e1p0 is 481.
INSTANTIATE_TEST_SUITE_P(Hexadecimal, ParseCoordinateTest,
                         ::testing::Values(Case{"0x1.8p1", 3.0}, Case{"0X1.8P1", 3.0},
                                           Case{"-0x1p-2", -0.25}, Case{"0x.8p1", 1.0},
                                           Case{"0x10p0", 16.0}, Case{"0x1e1p0", 481.0},
                                           Case{"0xAbp+0", 171.0}, Case{"0x1.p3", 8.0},
                                           Case{"+0x1p-1074", kDenormMin}));

// The 0x prefix counts as a digit for an underscore right after it, so 0x_1p0 is accepted while
// 0_x1p0 is not.
INSTANTIATE_TEST_SUITE_P(Underscores, ParseCoordinateTest,
                         ::testing::Values(Case{"1_2.5", 12.5}, Case{"0x_1p0", 1.0},
                                           Case{"1_000_000", 1e6}, Case{"1.2_5", 1.25},
                                           Case{"1e1_0", 1e10}, Case{"-0_5", -5.0},
                                           Case{"0x1_fp0", 31.0}, Case{"0x1p1_0", 1024.0},
                                           // each underscore must sit between two digits
                                           Case{"1__2", 0}, Case{"_1", 0}, Case{"1_", 0},
                                           Case{"-_1", 0}, Case{"1_.5", 0}, Case{"1._5", 0},
                                           Case{"_.5", 0}, Case{"1_e5", 0}, Case{"1e_5", 0},
                                           Case{"1e+_5", 0}, Case{"1e5_", 0}, Case{"0_x1p0", 0},
                                           Case{"0x1_p0", 0}, Case{"0x1p_0", 0}));

// The word must fill the whole text, so nan(1), a form that strtod reads, gives 0.
INSTANTIATE_TEST_SUITE_P(
    SpecialWords, ParseCoordinateTest,
    ::testing::Values(Case{"inf", kInf}, Case{"INF", kInf}, Case{"+inf", kInf},
                      Case{"-Infinity", -kInf}, Case{"infinity", kInf}, Case{"iNfInItY", kInf},
                      Case{"nan", kNaN}, Case{"NaN", kNaN}, Case{"NAN", kNaN},
                      // a sign before nan, and prefixes of "infinity" longer than "inf", are text
                      Case{"+nan", 0}, Case{"-nan", 0}, Case{"infin", 0}, Case{"infinit", 0},
                      Case{"infinityy", 0}, Case{"in", 0}, Case{"nan(1)", 0}, Case{"nana", 0}));

// Out of range is not an error: too large gives a signed infinity, too small a signed zero. The
// longest exponents do not fit a signed 64-bit integer, yet a zero mantissa must still give 0.
// 0x1.00000000000018p0 is 1 + 1.5 * 2^-52, a tie that goes to the even 1 + 2 * 2^-52.
INSTANTIATE_TEST_SUITE_P(
    RangeAndRounding, ParseCoordinateTest,
    ::testing::Values(Case{"1e400", kInf}, Case{"-1e400", -kInf}, Case{"1e-400", 0.0},
                      Case{"-1e-400", -0.0}, Case{"0x1p1024", kInf},
                      Case{"1.7976931348623157e308", 1.7976931348623157e308},
                      // just past the halfway point to the next power of two overflows
                      Case{"1.7976931348623159e308", kInf}, Case{"4.9e-324", kDenormMin},
                      Case{"2.4703282292062328e-324", kDenormMin},
                      // just below half the smallest subnormal rounds to zero
                      Case{"2.4703282292062327e-324", 0.0},
                      // exact halfway cases go to the even neighbour
                      Case{"9007199254740993", 9007199254740992.0},
                      Case{"9007199254740995", 9007199254740996.0}, Case{"0x1p-1075", 0.0},
                      Case{"0x3p-1075", 2 * kDenormMin}, Case{"0x1.00000000000008p0", 1.0},
                      Case{"0x1.00000000000018p0", 1.0000000000000004},
                      Case{"1e99999999999999999999", kInf}, Case{"0e99999999999999999999", 0.0},
                      Case{"1e-99999999999999999999", 0.0}));

// White space is not trimmed, and a valid prefix is not enough. Hexadecimal needs its p exponent,
// so 0x1e5 is refused. The string with "\0" is given its length, which keeps the NUL in the input.
INSTANTIATE_TEST_SUITE_P(
    NotANumber, ParseCoordinateTest,
    ::testing::Values(Case{"", 0}, Case{" 1", 0}, Case{"1 ", 0}, Case{"\t1", 0}, Case{".", 0},
                      Case{"-", 0}, Case{"+", 0}, Case{"1e", 0}, Case{"1e+", 0}, Case{"e5", 0},
                      Case{".e5", 0}, Case{"0x1p", 0}, Case{"0x1p+", 0}, Case{"0x1.8", 0},
                      Case{"0x", 0}, Case{"0xp1", 0}, Case{"0x.p1", 0}, Case{"0x1e5", 0},
                      Case{"--1", 0}, Case{"+-1", 0}, Case{"1.2.3", 0}, Case{"12a", 0},
                      Case{"abc", 0}, Case{"1,5", 0}, Case{"0b101", 0}, Case{"1e5.0", 0},
                      Case{"0x1.8p1.5", 0}, Case{std::string("1\0", 2), 0}, Case{" 45.1", 0}));

// Inputs longer than the parser's stack buffer still round correctly.
TEST(ParseCoordinateLongInput, RoundsOnTheWholeDigitString) {
  // Halfway between 2^53 and 2^53 + 2 ties to even; any later non-zero digit tips it upwards.
  const std::string tie = "9007199254740993." + std::string(300, '0');
  EXPECT_EQ(parseCoordinate(tie), 9007199254740992.0);
  EXPECT_EQ(parseCoordinate(tie + "1"), 9007199254740994.0);

  // A 1 and 100 groups of three zeros spell 1e300 in 401 characters, so the exponent -300 brings
  // it back to 1.
  std::string grouped = "1";
  for (int i = 0; i < 100; ++i) grouped += "_000";
  EXPECT_EQ(parseCoordinate(grouped + "e-300"), 1.0);
  // The underscore rule must hold this far into the input too: the last one stands between a digit
  // and e.
  EXPECT_EQ(parseCoordinate(grouped + "_e-300"), 0.0);
  EXPECT_EQ(parseCoordinate(std::string(500, '0') + "45.5"), 45.5);
  EXPECT_EQ(parseCoordinate(std::string(500, '0') + "45.5 "), 0.0);
}

}  // namespace
}  // namespace velmor::text
