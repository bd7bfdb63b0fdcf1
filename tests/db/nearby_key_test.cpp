// The region tests (tests/unit/nearby_region_test.cpp) judge ride ends by a model of the key the
// database computes for the ride index. Here the database computes it for points of every kind,
// and each coordinate must equal the model's bit for bit.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "matching/nearby_statements.h"
#include "support/geo.h"
#include "support/test_env.h"

namespace velmor::testing {
namespace {

std::string literal(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "'%.17g'", v);
  return buf;
}

TEST(NearbyKey, DatabaseComputesTheModelsKeyBitForBit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> any(-1, 1), turn(-180, 180), pole(89.9, 90),
      edge(-3e-4, 3e-4), wide(-1000, 1000);
  std::uniform_int_distribution<int> how(0, 6);
  std::vector<std::array<double, 2>> points;
  for (int i = 0; i < 4000; ++i) {
    points.push_back({std::asin(any(rng)) * 180 / kPi, turn(rng)});  // anywhere
    points.push_back({(i % 2 ? 1 : -1) * pole(rng), turn(rng)});     // poles
    points.push_back({std::asin(any(rng)) * 180 / kPi, (i % 2 ? 180 : -180) + edge(rng)});
    points.push_back({35.26438968 + edge(rng), 45 + 90 * (i % 4) + edge(rng)});  // corners
    points.push_back({edge(rng), 45 + 90 * (i % 4) + edge(rng)});                // edges
    auto p = points[points.size() - 1 - i % 5];
    points.push_back(rewritePlace(p[0], p[1], how(rng)));  // rewritten
    points.push_back({wide(rng), wide(rng)});              // anything
  }
  // Coordinates next to 0, where the database's arithmetic refuses a product that rounds a
  // non-zero value to 0, with each other and with places whose sine or cosine is nearly 0.
  const double tiny[] = {0,      5e-324,  -5e-324, 1e-322,     -1e-322, 2.2250738585072014e-308,
                         1e-200, -1e-150, 1e-100,  -9.99e-101, 720,     -180,
                         90,     1e-10};
  for (double a : tiny) {
    for (double b : tiny) points.push_back({a, b});
  }
  PgConnPtr db = connectAdmin();
  execSql(db.get(),
          "CREATE TEMP TABLE \"Ride\" (\"originLat\" float8, \"originLng\" float8, "
          "\"destLat\" float8, \"destLng\" float8)");
  std::string rows;
  for (const auto& p : points) {
    if (!rows.empty()) rows += ",";
    rows += "(" + literal(p[0]) + ", " + literal(p[1]) + ", " + literal(p[0]) + ", " +
            literal(p[1]) + ")";
  }
  // With the index in place, so that a key the database cannot compute fails the insert.
  execSql(db.get(), "CREATE INDEX ON \"Ride\" USING spgist (" + matching::nearbyIndexKey("") + ")");
  execSql(db.get(), "INSERT INTO \"Ride\" VALUES " + rows);
  // Low corner: the origin's face coordinates; high corner: the destination's, shifted.
  const std::string key = matching::nearbyIndexKey("");
  // The unit vector only of the rides the key places, as the statements' cap test takes it.
  const auto unit = matching::nearbyUnitVectorSql("", "originLat", "originLng");
  const std::string placed = "CASE WHEN " + matching::nearbyPlacedTest("") + " THEN ";
  PGresult* res = PQexec(
      db.get(),
      ("SET extra_float_digits = 3; SELECT \"originLat\", \"originLng\", (k[1])[0], (k[1])[1], "
       "(k[0])[0], (k[0])[1], " +
       placed + unit[0] + " END, " + placed + unit[1] + " END, " + placed + unit[2] +
       " END FROM (SELECT *, " + key + " AS k FROM \"Ride\") keys")
          .c_str());
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  ASSERT_EQ(PQntuples(res), static_cast<int>(points.size()));
  int mismatches = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    auto value = [&](int c) { return std::strtod(PQgetvalue(res, r, c), nullptr); };
    const double lat = value(0), lng = value(1);
    FaceKey origin = databaseFaceKey(lat, lng, false);
    FaceKey dest = databaseFaceKey(lat, lng, true);
    const bool placed = matching::placedByIndex(lat, lng);
    if (!placed) {
      origin.u = origin.v = dest.u = dest.v = 1000;  // the key of the rides it does not place
    }
    const double got[7] = {value(2), value(3), value(4), value(5), value(6), value(7), value(8)};
    const double want[7] = {origin.u,       origin.v,       dest.u,        dest.v,
                            origin.unit[0], origin.unit[1], origin.unit[2]};
    for (int i = 0; i < (placed ? 7 : 4); ++i) {
      if (got[i] != want[i] && mismatches++ < 10) {
        ADD_FAILURE() << "(" << lat << ", " << lng << ") coordinate " << i << ": database "
                      << got[i] << ", model " << want[i];
      }
    }
  }
  PQclear(res);
}

}  // namespace
}  // namespace velmor::testing
