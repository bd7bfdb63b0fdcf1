#include "matching/haversine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmor::matching {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Pair {
  double lat1, lon1, lat2, lon2;
};

// Great-circle distance by the Vincenty formula for a sphere, in long double: a different
// formula at higher precision, to check the haversine against.
double referenceDistance(const Pair& p) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double phi1 = p.lat1 * pi / 180, phi2 = p.lat2 * pi / 180;
  const long double dLambda = (static_cast<long double>(p.lon2) - p.lon1) * pi / 180;
  const long double y = std::hypot(
      std::cos(phi2) * std::sin(dLambda),
      std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dLambda));
  const long double x =
      std::sin(phi1) * std::sin(phi2) + std::cos(phi1) * std::cos(phi2) * std::cos(dLambda);
  return static_cast<double>(6371000.0L * std::atan2(y, x));
}

TEST(Haversine, IdenticalPointsAreExactlyZero) {
  const Pair points[] = {{0, 0, 0, 0},
                         {45.1, 7.6, 45.1, 7.6},
                         {-33.8688, 151.2093, -33.8688, 151.2093},
                         {90, 180, 90, 180},
                         {-90, -180, -90, -180},
                         {1e-300, -1e-300, 1e-300, -1e-300},
                         {123.4, 500, 123.4, 500}};
  for (const Pair& p : points) {
    const double d = haversine(p.lat1, p.lon1, p.lat2, p.lon2);
    EXPECT_EQ(std::bit_cast<uint64_t>(d), 0u) << p.lat1 << "," << p.lon1 << " gave " << d;
  }
}

// Values worked out separately with 300-bit arithmetic (Vincenty's formula on the exact double
// inputs), rounded to double. The haversine may differ from them only in the last few bits,
// except where the formula itself is ill-conditioned.
TEST(Haversine, MatchesHighPrecisionReferences) {
  struct Case {
    Pair p;
    double metres;
    double relTolerance = 1e-14;
  };
  const Case cases[] = {
      {{0, 0, 0, 1}, 111194.92664455874},  // 6371000 * pi / 180
      {{0, 0, 1, 0}, 111194.92664455874},
      {{0, 0, 0, 180}, 20015086.79602057},  // half the circumference, not NaN
      {{48.8566, 2.3522, 51.5074, -0.1278}, 343556.06034104165},
      {{-33.8688, 151.2093, 40.7128, -74.0060}, 15988755.507039629},
      {{45.0, 7.0, 45.001, 7.001}, 136.18501998200443},
      {{52.52, 13.405, 52.52, 13.405000001}, 6.766039042203322e-05},
      {{10.0, 20.0, 10.02, 20.01}, 2478.870516575568},
      {{60, 5, 60.0269, 5}, 2991.1435267383745},
      // Across the antimeridian the longitudes are not normalised: the difference 359.8 is
      // rounded and the sine is taken near pi, which costs about three decimal digits.
      {{0, -179.9, 0, 179.9}, 22238.985328910483, 1e-12},
  };
  for (const Case& c : cases) {
    const double d = haversine(c.p.lat1, c.p.lon1, c.p.lat2, c.p.lon2);
    EXPECT_NEAR(d, c.metres, std::fabs(c.metres) * c.relTolerance)
        << c.p.lat1 << "," << c.p.lon1 << " -> " << c.p.lat2 << "," << c.p.lon2;
  }
}

// A sweep over the globe against the long double reference, away from antipodal pairs where the
// haversine formula itself loses precision.
TEST(Haversine, AgreesWithIndependentFormulaAcrossTheGlobe) {
  for (double lat1 = -85; lat1 <= 85; lat1 += 17.3) {
    for (double lon1 = -180; lon1 <= 180; lon1 += 41.7) {
      for (const double dLat : {-3.1, -0.002, 0.0, 0.0137, 2.9, 40.0}) {
        for (const double dLon : {-7.0, -0.01, 0.00003, 0.5, 95.0}) {
          const Pair p{lat1, lon1, lat1 + dLat, lon1 + dLon};
          const double expected = referenceDistance(p);
          const double d = haversine(p.lat1, p.lon1, p.lat2, p.lon2);
          EXPECT_NEAR(d, expected, expected * 1e-12 + 1e-9)
              << p.lat1 << "," << p.lon1 << " -> " << p.lat2 << "," << p.lon2;
        }
      }
    }
  }
}

TEST(Haversine, SwappingPointsGivesIdenticalBits) {
  const Pair pairs[] = {{48.8566, 2.3522, 51.5074, -0.1278},
                        {-33.8688, 151.2093, 40.7128, -74.006},
                        {45.0, 7.0, 45.001, 7.001},
                        {0, 0, 0, 180},
                        {60, 5, 60.0269, 5},
                        {-89.9, 0, 89.9, 0},
                        {12.345678, -98.7654321, 12.3457, -98.76545}};
  for (const Pair& p : pairs) {
    const double forward = haversine(p.lat1, p.lon1, p.lat2, p.lon2);
    const double backward = haversine(p.lat2, p.lon2, p.lat1, p.lon1);
    EXPECT_EQ(std::bit_cast<uint64_t>(forward), std::bit_cast<uint64_t>(backward))
        << forward << " vs " << backward;
  }
}

TEST(Haversine, NonFiniteCoordinatesGiveNaN) {
  for (const double bad : {kNaN, kInf, -kInf}) {
    for (int slot = 0; slot < 4; ++slot) {
      double args[4] = {45.0, 7.0, 45.01, 7.01};
      args[slot] = bad;
      EXPECT_TRUE(std::isnan(haversine(args[0], args[1], args[2], args[3])))
          << "argument " << slot << " = " << bad;
    }
  }
  EXPECT_TRUE(std::isnan(haversine(kInf, 0, kInf, 0)));  // inf - inf and sin(inf) alike
}

}  // namespace
}  // namespace velmor::matching

namespace velmor::matching {
namespace {

// The search measures rows with DistanceFrom; it must agree with haversine to the last bit and
// must never rule out a point that lies within the radius.
TEST(DistanceFrom, AgreesBitForBitWithHaversineAndNeverRulesOutAPointWithinTheRadius) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), step(-0.05, 0.05);
  for (int i = 0; i < 200000; ++i) {
    double lat1 = lat(rng), lon1 = lon(rng);
    double lat2 = i % 2 ? lat(rng) : lat1 + step(rng), lon2 = i % 2 ? lon(rng) : lon1 + step(rng);
    DistanceFrom from(lat1, lon1, 3000);
    double expected = haversine(lat1, lon1, lat2, lon2);
    double got = from.to(lat2, lon2);
    ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << lat1 << "," << lon1 << " " << lat2 << "," << lon2;
    if (from.beyond(lat2)) {
      ASSERT_GT(expected, 3000) << lat1 << " " << lat2;
    }
  }
}

TEST(DistanceFrom, KeepsPointsAtTheRadiusForTheExactTest) {
  // Due north of a point, the distance is the latitude difference along the meridian.
  for (double lat1 : {0.0, 45.0, -60.0, 89.9}) {
    for (double lon1 : {0.0, 13.4, -179.99}) {
      DistanceFrom from(lat1, lon1, 3000);
      double dLat = 3000.0 / 6371000 * 180 / 3.141592653589793;
      for (double f : {0.999999, 1.0, 1.0000000001}) {
        double lat2 = lat1 + dLat * f;
        if (haversine(lat1, lon1, lat2, lon1) <= 3000) {
          EXPECT_FALSE(from.beyond(lat2));
        }
      }
      EXPECT_TRUE(from.beyond(lat1 + dLat * 1.001));
      EXPECT_FALSE(from.beyond(std::nan("")));
      EXPECT_FALSE(from.beyond(lat1 + 200));  // beyond +-90 the bound does not hold
    }
  }
}

}  // namespace
}  // namespace velmor::matching
