#include "matching/scoring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmor::matching {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RoundCase {
  double input;
  double expected;
};

// Bit-for-bit, so the sign of a zero counts; NaN matches NaN.
void expectSameDouble(double got, double expected, double input) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << input;
  } else {
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected))
        << input << " gave " << got << ", expected " << expected;
  }
}

TEST(Nearest, HalvesGoAwayFromZero) {
  const RoundCase cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.5, 1},
      {-0.5, -1},
      {1.5, 2},
      {1262.5, 1263},
      {0.49999999999999994, 0},  // floor(x + 0.5) would give 1
      {-0.49999999999999994, -0.0},
      {0.3, 0.0},
      {-0.3, -0.0},  // keeps the sign
      {999.4999999999999, 999},
      {4503599627370497.0, 4503599627370497.0},  // 2^52 + 1, already integral
      {1e300, 1e300},
      {kInf, kInf},
      {-kInf, -kInf},
      {kNaN, kNaN},
  };
  for (const RoundCase& c : cases) expectSameDouble(nearest(c.input), c.expected, c.input);
}

TEST(PriceShare, HalfThePriceToTheHundredth) {
  const RoundCase cases[] = {
      {25.25, 12.63},  // 1262.5 exactly, goes away from zero
      {19.99, 9.99},   // 999.4999999999999 stays below the half
      {0.03, 0.02},    // comes out as exactly 1.5
      {20, 10},       {0, 0}, {-25.25, -12.63}, {1e300, 5e299}, {kNaN, kNaN}, {kInf, kInf},
  };
  for (const RoundCase& c : cases) expectSameDouble(priceShare(c.input), c.expected, c.input);
}

TEST(DisplayDistance, ToTheTenthOfAMetre) {
  const RoundCase cases[] = {
      {12.25, 12.3},   {0.04, 0},    {0.05, 0.1},         {0, 0},
      {2999.95, 3000}, {3000, 3000}, {1234.5678, 1234.6}, {kNaN, kNaN},
  };
  for (const RoundCase& c : cases) expectSameDouble(displayDistance(c.input), c.expected, c.input);
}

TEST(MatchPercentage, AverageTruncatedAndClamped) {
  struct Case {
    double distOrigin;
    double distDest;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 0, 99},        // average 100 is lowered to 99
      {3000, 3000, 80},  //
      {0, 3000, 90},     //
      {750, 0, 97},      // average 97.5 is truncated, not rounded
      {1500, 1500, 90},  //
      {2999, 2999, 80},  // 80.0067
      {3001, 3001, 79},  // 79.9933
      {6000, 6000, 60},  //
      {6001, 6001, 60},  // 59.99 truncates to 59, then clamps up
      {9000, 9000, 60},  //
      {-3000, -3000, 99}, {kNaN, 0, 60},  {0, kNaN, 60},
      {kInf, 0, 60},      {-kInf, 0, 99},  // a huge average is clamped, not converted
      {1e308, 1e308, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchPercentage(c.distOrigin, c.distDest), c.expected)
        << c.distOrigin << " / " << c.distDest;
  }
}

TEST(WithinRadius, BothDistancesAtMostTheRadius) {
  const double justAbove = std::nextafter(kSearchRadiusM, kInf);
  struct Case {
    double distOrigin;
    double distDest;
    bool expected;
  };
  const Case cases[] = {
      {0, 0, true},
      {3000, 3000, true},  // the boundary itself is inside
      {2999.95, 0, true},
      {justAbove, 0, false},
      {0, justAbove, false},
      {4000, 4000, false},
      // an unknown distance is never near
      {kNaN, 0, false},
      {0, kNaN, false},
      {kNaN, kNaN, false},
      {kInf, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withinRadius(c.distOrigin, c.distDest), c.expected)
        << c.distOrigin << " / " << c.distDest;
  }
}

}  // namespace
}  // namespace velmor::matching
