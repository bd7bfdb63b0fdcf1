// Encodes the match list as the complete body of a successful match search answer: one compact
// JSON array with a fixed key order, followed by a line feed.
#pragma once

#include <string>
#include <vector>

#include "matching/records.h"
#include "util/result.h"

namespace velmor::matching {

// "[" matches "]\n" ("[]\n" when empty). Fails as a whole, with no text, when a double is NaN or
// infinite or a start time cannot be written (year outside 0..9999); the error names the match
// index and the field, e.g. "match 3: price is NaN".
Result<std::string> encodeMatches(const std::vector<MatchResponse>& matches);

}  // namespace velmor::matching
