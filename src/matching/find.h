// GET /matching/find: the open rides that start within 3000 m of the passenger's start and end
// within 3000 m of the passenger's end, scored and priced.
#pragma once

#include "http/types.h"
#include "pg/pool.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velmor::matching {

struct Trip {
  double oLat = 0, oLng = 0, dLat = 0, dLng = 0;
};

struct SearchOutcome {
  enum class Kind { kOk, kDatabaseError, kEncodingError };
  Kind kind = Kind::kOk;
  std::string text;  // the body when kOk, else what failed
};

// Runs the candidate query and builds the encoded match list, on the pool's executor.
boost::asio::awaitable<SearchOutcome> searchMatches(std::shared_ptr<pg::Pool> pool, Trip trip,
                                                   int64_t thresholdMicros);

boost::asio::awaitable<void> findMatchesHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace velmor::matching
