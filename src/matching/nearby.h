// The nearby search mode: each search asks the database only for the rides whose two ends can lie
// within the search radius of the trip's (see region.h), through the ride index that
// db/nearby-index.sql creates, or by a scan of the table while that index is missing.
#pragma once

#include "matching/region.h"
#include "pg/pool.h"
#include "pg/query.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::matching {

enum class SearchMode {
  kFull,    // every open ride of the window, as the candidate statement reads them
  kNearby,  // only the rides near both ends of the trip
};

// The environment variable that selects the mode, and the reading of its value: unset, empty or
// "full" is kFull, "nearby" is kNearby; anything else is an error naming the variable, the value
// and the values allowed.
inline constexpr const char* kSearchModeVariable = "VELMOR_SEARCH";
Result<SearchMode> parseSearchMode(const char* value);

// The ride index: its name and the key it stores for a ride, over the "Ride" columns as
// `prefix` names them ("r." in the search statements, "" in the index definition).
inline constexpr std::string_view kNearbyIndexName = "Ride_nearby_idx";
std::string nearbyIndexKey(std::string_view prefix);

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

// Whether the ride index is known to be usable: learnt once, at start, by checkNearbyIndex.
bool nearbyIndexReady();
// Asks the database, once it can be reached, whether the ride index is in place; when it is not,
// writes one service-log line that says so and what to run. Retries, at growing intervals, until
// the database answers.
boost::asio::awaitable<void> checkNearbyIndex(std::shared_ptr<pg::Pool> pool);

}  // namespace velmor::matching
