// GET /matching/find: the open rides that start within 3000 m of the passenger's start and end
// within 3000 m of the passenger's end, scored and priced.
#pragma once

#include "http/types.h"
#include "matching/region.h"
#include "matching/search_mode.h"
#include "pg/pool.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmor::matching {

struct SearchOutcome {
  enum class Kind { kOk, kDatabaseError, kEncodingError };
  Kind kind = Kind::kOk;
  std::string text;  // the body when kOk, else what failed
  bool fromMemory = false;  // answered by the memory search, without the database
};

// The memory search, when the process has one: adds the candidate rows near the trip to the
// collector and returns true, or returns false (adding nothing) when its copy may not answer now.
class MatchCollector;
using MemorySearch = std::function<bool(const Trip&, int64_t thresholdMicros, MatchCollector&)>;

// Runs the candidate query (in the nearby mode, the statement for the trip's region) and builds
// the encoded match list, on the pool's executor. In the memory mode `memory` answers when it can,
// and the nearby mode's statement when it cannot.
boost::asio::awaitable<SearchOutcome> searchMatches(std::shared_ptr<pg::Pool> pool, Trip trip,
                                                    int64_t thresholdMicros,
                                                    SearchMode mode = SearchMode::kFull,
                                                    const MemorySearch* memory = nullptr);

// The mode of the process's searches: set once at start, before the listener opens.
void setSearchMode(SearchMode mode);
// The memory mode's search: set once at start, before the listener opens.
void setMemorySearch(MemorySearch search);

boost::asio::awaitable<void> findMatchesHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace velmor::matching
