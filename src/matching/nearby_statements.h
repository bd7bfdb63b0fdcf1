// The nearby search mode's statements: each search asks the database only for the rides whose two
// ends can lie within the search radius of the trip's (see region.h), through the ride index that
// db/nearby-index.sql creates, or by a scan of the table while that index is missing.
#pragma once

#include "matching/region.h"
#include "pg/query.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::matching {

// The ride index: its name, the comment db/nearby-index.sql gives it (which tells an index of
// this key from one of an earlier key, which searches could not use), and the key it stores for
// a ride, over the "Ride" columns as `prefix` names them ("r." in the search statements, "" in
// the index definition).
inline constexpr std::string_view kNearbyIndexName = "Ride_nearby_idx";
inline constexpr std::string_view kNearbyIndexComment =
    "Velmor nearby search, key 2: a coordinate within 1e-100 degrees of 0, not 0, is not placed";
std::string nearbyIndexKey(std::string_view prefix);

// The condition under which the key places a ride (see placedByIndex()), and the three
// coordinates of a placed ride end's point on the unit sphere as the key and the statements
// compute them (see unitVector()), for the columns `lat` and `lng`.
std::string nearbyPlacedTest(std::string_view prefix);
std::array<std::string, 3> nearbyUnitVectorSql(std::string_view prefix, std::string_view lat,
                                               std::string_view lng);

// The statement text and its parameters for one search. The statements read the same columns
// through the same joins under the same status and window conditions as the candidate statement.
struct CandidateStatement {
  pg::Statement statement;
  std::vector<pg::Param> params;
};
CandidateStatement fullStatement(int64_t thresholdMicros);
// `indexed`: the ride index is in place, so the region is asked of it; otherwise every row of the
// table is tested against the region by the database. A region of every ride gives the full
// statement.
CandidateStatement nearbyStatement(const Region& region, bool indexed, int64_t thresholdMicros);

}  // namespace velmor::matching
