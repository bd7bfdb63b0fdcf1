// The nearby search's region must hold every ride end that the exact distance test keeps. These
// tests try that claim on millions of (trip, ride) pairs placed where rounding and geometry are
// hardest: at the search radius, around the poles, across the 180th meridian, on the edges and
// corners of the projection's faces, and written with coordinates outside the usual ranges.
#include "util/strict_float.h"

#include "matching/haversine.h"
#include "matching/nearby_statements.h"
#include "matching/region.h"
#include "matching/search_mode.h"
#include "support/geo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace velmor::matching {
namespace {

using velmor::testing::destinationPoint;
using velmor::testing::kEarthRadiusM;
using velmor::testing::kPi;
using velmor::testing::rewritePlace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the database decides for a ride end: inside one of the end's rectangles (as the
// statement's boxes compare it) and inside the end's cap.
bool asked(const Region& region, int end, double lat, double lng) {
  if (!placedByIndex(lat, lng)) return true;  // the key every search reads
  const bool dest = end == 1;
  const velmor::testing::FaceKey k = velmor::testing::databaseFaceKey(lat, lng, dest);
  const double shift = dest ? kDestinationShift : 0;
  bool inRect = false;
  for (int i = 0; i < region.rectCount[end]; ++i) {
    const FaceRect& r = region.rects[end][i];
    inRect = inRect || (k.u >= r.uLo + shift && k.u <= r.uHi + shift && k.v >= r.vLo + shift &&
                        k.v <= r.vHi + shift);
  }
  const double* c = &region.centre[end * 3];
  double dot = 0;
  for (int i = 0; i < 3; ++i) {
    const double product = k.unit[i] * c[i];
    // The database refuses a product of non-zero values that rounds to 0 (float8 underflow):
    // the whole search would fail.
    EXPECT_FALSE(product == 0 && k.unit[i] != 0 && c[i] != 0)
        << "underflow: ride end (" << lat << ", " << lng << ") coordinate " << i << ": "
        << k.unit[i] << " x " << c[i];
    dot += product;
  }
  return inRect && dot >= region.minDot[end];
}

class PairCheck {
 public:
  // Checks one (trip end, ride end) pair, both ends of a trip set to the same point; returns
  // whether the exact test kept it.
  bool check(double tLat, double tLng, double rLat, double rLng) {
    ++pairs_;
    const double d = haversine(tLat, tLng, rLat, rLng);
    if (!(d <= 3000)) return false;
    ++kept_;
    const Region region = nearbyRegion(Trip{tLat, tLng, tLat, tLng});
    if (region.kind == Region::Kind::kEverything) return true;
    for (int end = 0; end < 2; ++end) {
      if (!asked(region, end, rLat, rLng) && failures_++ < 10) {
        ADD_FAILURE() << "ride end " << end << " left out: trip (" << tLat << ", " << tLng
                      << "), ride (" << rLat << ", " << rLng << "), distance " << d;
      }
    }
    return true;
  }
  long pairs() const { return pairs_; }
  long kept() const { return kept_; }

 private:
  long pairs_ = 0, kept_ = 0, failures_ = 0;
};

std::array<double, 2> uniformOnSphere(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1, 1), turn(-180, 180);
  return {std::asin(unit(rng)) * 180 / kPi, turn(rng)};
}

// Rides at 3000 m give or take a few metres (both sides of the radius, and right on it: the
// destination point formula lands within a few nanometres), from trips picked by `trip`, with
// either end written in any of its ways.
template <class TripPicker>
void checkAroundRadius(const char* name, TripPicker trip, long n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> metres(2996, 3004), bearing(0, 2 * kPi);
  std::uniform_int_distribution<int> how(-6, 6);  // as written about half of the time
  PairCheck pairs;
  for (long i = 0; i < n; ++i) {
    auto [tLat, tLng] = trip(rng);
    auto [rLat, rLng] = destinationPoint(tLat, tLng, metres(rng), bearing(rng));
    auto [wtLat, wtLng] = rewritePlace(tLat, tLng, std::max(0, how(rng)));
    auto [wrLat, wrLng] = rewritePlace(rLat, rLng, std::max(0, how(rng)));
    pairs.check(wtLat, wtLng, wrLat, wrLng);
  }
  // Half of them lie within the radius; the check means something only if they do.
  EXPECT_GT(pairs.kept(), n / 3) << name;
}

TEST(NearbyRegion, HoldsEveryRideNearTheRadiusAnywhere) {
  checkAroundRadius(
      "anywhere", [](std::mt19937_64& rng) { return uniformOnSphere(rng); }, 400'000, 1);
}

TEST(NearbyRegion, HoldsEveryRideAroundThePoles) {
  auto nearPole = [](std::mt19937_64& rng) -> std::array<double, 2> {
    std::uniform_real_distribution<double> fromPole(0, 0.06), turn(-180, 180);
    std::bernoulli_distribution north(0.5);
    double lat = 90 - fromPole(rng);
    return {north(rng) ? lat : -lat, turn(rng)};
  };
  checkAroundRadius("poles", nearPole, 300'000, 2);
}

TEST(NearbyRegion, HoldsEveryRideAcrossThe180thMeridian) {
  auto nearMeridian = [](std::mt19937_64& rng) -> std::array<double, 2> {
    std::uniform_real_distribution<double> lat(-85, 85), fromMeridian(0, 0.06);
    std::bernoulli_distribution east(0.5);
    double lng = 180 - fromMeridian(rng);
    return {lat(rng), east(rng) ? lng : -lng};
  };
  checkAroundRadius("meridian", nearMeridian, 300'000, 3);
}

// Where the key moves from one face of the projection to the next: along the twelve edges and
// around the eight corners of the cube.
TEST(NearbyRegion, HoldsEveryRideAcrossTheEdgesOfTheProjection) {
  auto nearEdge = [](std::mt19937_64& rng) -> std::array<double, 2> {
    std::uniform_real_distribution<double> along(-1, 1), jitter(-4e-4, 4e-4);
    std::uniform_int_distribution<int> kind(0, 2), sign(0, 1);
    std::array<double, 3> p;
    if (kind(rng) == 0) {  // a corner: all three coordinates of equal size
      for (double& c : p) c = (sign(rng) ? 1 : -1) * (1 + jitter(rng));
    } else {  // an edge: two of equal size, the third anything smaller
      int free = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int i = 0; i < 3; ++i) p[i] = (sign(rng) ? 1 : -1) * (1 + jitter(rng));
      p[free] = along(rng);
    }
    const double norm = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return {std::asin(p[2] / norm) * 180 / kPi, std::atan2(p[1], p[0]) * 180 / kPi};
  };
  checkAroundRadius("edges", nearEdge, 300'000, 4);
}

// Rides at any distance up to the radius, so that the inside of the region is tried as well as
// its rim.
TEST(NearbyRegion, HoldsEveryRideWithinTheRadius) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> metres(0, 3000), bearing(0, 2 * kPi);
  std::uniform_int_distribution<int> how(0, 6);
  PairCheck pairs;
  for (long i = 0; i < 200'000; ++i) {
    auto [tLat, tLng] = uniformOnSphere(rng);
    auto [rLat, rLng] = destinationPoint(tLat, tLng, metres(rng), bearing(rng));
    auto [wrLat, wrLng] = rewritePlace(rLat, rLng, how(rng));
    pairs.check(tLat, tLng, wrLat, wrLng);
  }
  EXPECT_GT(pairs.kept(), 190'000);
}

// Coordinates written with many whole turns: the distance formula still keeps such a ride (its
// rounding grows with the size of the numbers), so the index must place them correctly up to
// its limit and read them all beyond it.
TEST(NearbyRegion, HoldsRidesWrittenWithManyTurns) {
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> metres(2990, 3010), bearing(0, 2 * kPi);
  std::uniform_int_distribution<int> turns(-3, 3), bigTurns(-5000, 5000);
  PairCheck pairs;
  for (long i = 0; i < 200'000; ++i) {
    auto [tLat, tLng] = uniformOnSphere(rng);
    auto [rLat, rLng] = destinationPoint(tLat, tLng, metres(rng), bearing(rng));
    const bool big = i % 4 == 0;  // beyond the index's limit: read by every search
    const double shiftLat = 360.0 * (big ? bigTurns(rng) : turns(rng) % 2);
    const double shiftLng = 360.0 * (big ? bigTurns(rng) : turns(rng));
    pairs.check(tLat, tLng, rLat + shiftLat, rLng + shiftLng);
    pairs.check(tLat + shiftLat, tLng + shiftLng, rLat, rLng);
  }
  EXPECT_GT(pairs.kept(), 150'000);
}

// Coordinates next to 0 (subnormal and tiny ones, which the key takes as 0), against each other
// and against places whose sine or cosine is nearly 0, written in other ways: every pair within
// the radius is asked for, and no product of the cap test underflows.
TEST(NearbyRegion, HoldsRidesWithCoordinatesNextToZero) {
  const double tiny[] = {0,      5e-324, -5e-324, 1e-322, -1e-322,    2.2250738585072014e-308,
                         1e-200, 1e-150, -1e-150, 1e-100, -9.99e-101, 1e-12};
  PairCheck pairs;
  for (double a : tiny) {
    for (double b : tiny) {
      for (double c : tiny) {
        for (double d : tiny) {
          pairs.check(a, b, c, d);
          for (int how = 1; how <= 6; ++how) {
            auto [wLat, wLng] = rewritePlace(c, d, how);
            pairs.check(a, b, wLat, wLng);
          }
        }
      }
      // Places that hold 0 by another name: a sine or cosine of about 1e-16 meets a tiny one.
      for (const auto& far : {std::array<double, 2>{720, 0}, {-180, 180}, {0, 360}, {360, -720}}) {
        pairs.check(a, b, far[0], far[1]);
        pairs.check(far[0], far[1], a, b);
      }
      // And rides around the trip, right at the radius.
      for (int i = 0; i < 16; ++i) {
        auto [rLat, rLng] = destinationPoint(a, b, 3000 - 1e-3 * (i % 3), 2 * kPi * i / 16);
        pairs.check(a, b, rLat, rLng);
        pairs.check(rLat, rLng, a, b);
      }
    }
  }
  EXPECT_GT(pairs.kept(), pairs.pairs() / 2);
}

// The cap is what the statement finally asks for; it must not be much wider than the radius, or
// a mistake that asks for every ride would pass the tests above.
TEST(NearbyRegion, CapIsNoWiderThanTheRadiusPlusItsMargin) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> metres(3000.1, 3010), bearing(0, 2 * kPi);
  for (int i = 0; i < 100'000; ++i) {
    auto [tLat, tLng] = uniformOnSphere(rng);
    auto [rLat, rLng] = destinationPoint(tLat, tLng, metres(rng), bearing(rng));
    const Region region = nearbyRegion(Trip{tLat, tLng, tLat, tLng});
    ASSERT_FALSE(asked(region, 0, rLat, rLng) && haversine(tLat, tLng, rLat, rLng) > 3000.1)
        << tLat << ", " << tLng << " to " << rLat << ", " << rLng;
  }
}

TEST(NearbyRegion, RectanglesAreSmallAndFewAwayFromEdges) {
  // Berlin: the middle of face +z's reach, one rectangle per end about 2 x 3 km across.
  const Region region = nearbyRegion(Trip{52.52, 13.41, 52.51, 13.38});
  ASSERT_EQ(region.kind, Region::Kind::kBounded);
  for (int end = 0; end < 2; ++end) {
    ASSERT_EQ(region.rectCount[end], 1);
    const FaceRect& r = region.rects[end][0];
    EXPECT_GT(r.uLo, 16) << "face +z";
    EXPECT_LT(r.uHi - r.uLo, 2.5 * 2 * 3000 / kEarthRadiusM);
    EXPECT_LT(r.vHi - r.vLo, 2.5 * 2 * 3000 / kEarthRadiusM);
  }
  // A corner of the cube: three faces meet there, and each end reaches all three.
  const double cornerLat = std::atan(1 / std::sqrt(2.0)) * 180 / kPi;
  const Region corner = nearbyRegion(Trip{cornerLat, 45, cornerLat, 45});
  EXPECT_EQ(corner.rectCount[0], 3);
  EXPECT_EQ(corner.rectCount[1], 3);
}

TEST(NearbyRegion, TripsThatCannotBeBounded) {
  struct Case {
    const char* name;
    Trip trip;
    Region::Kind kind;
    std::array<int, 2> rects;
  };
  const Case cases[] = {
      {"NaN origin", {kNaN, 13, 52, 13}, Region::Kind::kNothing, {0, 0}},
      {"infinite destination", {52, 13, 52, -kInf}, Region::Kind::kNothing, {0, 0}},
      {"NaN beside a huge end", {1e300, 13, kNaN, 13}, Region::Kind::kNothing, {0, 0}},
      {"origin beyond the index", {52, 1e6, 52, 13}, Region::Kind::kBounded, {1, 1}},
      {"both beyond the index", {1001, 13, 52, -1000.5}, Region::Kind::kEverything, {0, 0}},
  };
  for (const Case& c : cases) {
    const Region region = nearbyRegion(c.trip);
    EXPECT_EQ(region.kind, c.kind) << c.name;
    EXPECT_EQ(region.rectCount, c.rects) << c.name;
  }
  // An end beyond the index asks for every placed key on that end, and nothing from its cap.
  const Region open = nearbyRegion(Trip{52, 1e6, 52, 13});
  for (double lat : {-90.0, 0.0, 52.0, 89.9}) {
    for (double lng : {-180.0, -13.0, 97.0, 179.9}) {
      EXPECT_TRUE(asked(open, 0, lat, lng)) << lat << ", " << lng;
    }
  }
  EXPECT_FALSE(asked(open, 1, 0, 0));
  // A trip that cannot match reads no placed key at all.
  const Region nothing = nearbyRegion(Trip{kNaN, 13, 52, 13});
  EXPECT_FALSE(asked(nothing, 0, 52, 13));
  EXPECT_FALSE(asked(nothing, 1, 52, 13));
}

// The service asks for the key exactly as the migration defines the index: the planner uses an
// expression index only for a query that repeats its expression.
std::string normalised(const std::string& sql) {
  std::string out;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ' && out.back() != '(') out += ' ';
    } else {
      if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
      out += c;
    }
  }
  return out;
}

TEST(NearbyStatements, MigrationIndexesTheKeyTheStatementsAskFor) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/db/nearby-index.sql");
  ASSERT_TRUE(in) << "db/nearby-index.sql";
  std::stringstream text;
  text << in.rdbuf();
  const std::string migration = normalised(text.str());
  const std::string create =
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"Ride_nearby_idx\" ON "
      "\"Ride\" USING spgist (" +
      normalised(nearbyIndexKey("")) + ") WHERE status = 'OPEN';";
  EXPECT_NE(migration.find(create), std::string::npos) << "expected in db/nearby-index.sql:\n"
                                                       << create;
}

TEST(NearbyStatements, KeepTheCandidateStatementAndAddOnlyTheRegion) {
  const Region berlin = nearbyRegion(Trip{52.52, 13.41, 52.51, 13.38});
  const CandidateStatement full = fullStatement(0);
  std::string head(full.statement.sql);
  head.erase(head.find_last_not_of("\n\t") + 1);
  for (bool indexed : {true, false}) {
    const CandidateStatement s = nearbyStatement(berlin, indexed, 0);
    EXPECT_EQ(std::string(s.statement.sql).rfind(head, 0), 0u) << s.statement.name;
    EXPECT_EQ(s.params.front(), full.params.front());
    EXPECT_NE(s.statement.name, full.statement.name);
    // Only the few rows of an index search make parallel workers a loss.
    EXPECT_EQ(s.statement.serial, indexed) << s.statement.name;
    if (indexed) {
      EXPECT_NE(std::string(s.statement.sql).find(nearbyIndexKey("r.")), std::string::npos);
      EXPECT_EQ(s.params.size(), 1u + 2 + 2);  // threshold, one slot, centres, bounds
    }
  }
  // A trip near a corner needs more slots, a trip that cannot be bounded the full statement.
  const double cornerLat = std::atan(1 / std::sqrt(2.0)) * 180 / kPi;
  EXPECT_EQ(
      nearbyStatement(nearbyRegion(Trip{cornerLat, 45, cornerLat, 45}), true, 0).params.size(),
      1u + 2 * 9 + 2);
  EXPECT_EQ(nearbyStatement(nearbyRegion(Trip{2000, 0, 0, 2000}), true, 0).statement.name,
            full.statement.name);
  EXPECT_FALSE(full.statement.serial);
}

TEST(SearchMode, ReadsTheVariable) {
  struct Case {
    const char* value;
    bool ok;
    SearchMode mode;
  };
  const Case cases[] = {
      {nullptr, true, SearchMode::kFull},
      {"", true, SearchMode::kFull},
      {"full", true, SearchMode::kFull},
      {"nearby", true, SearchMode::kNearby},
      {"memory", true, SearchMode::kMemory},
      {"Memory", false, {}},
      {"Nearby", false, {}},
      {"nearby ", false, {}},
      {"fast", false, {}},
      {"0", false, {}},
  };
  for (const Case& c : cases) {
    auto mode = parseSearchMode(c.value);
    ASSERT_EQ(mode.ok(), c.ok) << (c.value ? c.value : "(unset)");
    if (c.ok) {
      EXPECT_EQ(*mode, c.mode);
    } else {
      EXPECT_EQ(mode.error(), std::string("Invalid VELMOR_SEARCH \"") + c.value +
                                  "\": allowed values are \"full\" (the default, also when unset "
                                  "or empty), \"nearby\" and \"memory\"");
    }
  }
}

}  // namespace
}  // namespace velmor::matching
