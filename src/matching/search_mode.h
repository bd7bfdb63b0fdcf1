// Which statement a search asks the database with: the full one (every open ride of the window)
// or the nearby one (see nearby_statements.h), chosen by an environment variable at start.
#pragma once

#include "util/result.h"

namespace velmor::matching {

enum class SearchMode {
  kFull,    // every open ride of the window, as the candidate statement reads them
  kNearby,  // only the rides near both ends of the trip
  kMemory,  // from the service's own copy of the open rides while it is current, else as kNearby
};

// The environment variable that selects the mode, and the reading of its value: unset, empty or
// "full" is kFull, "nearby" is kNearby, "memory" is kMemory; anything else is an error naming the variable, the value
// and the values allowed.
inline constexpr const char* kSearchModeVariable = "VELMOR_SEARCH";
Result<SearchMode> parseSearchMode(const char* value);

}  // namespace velmor::matching
