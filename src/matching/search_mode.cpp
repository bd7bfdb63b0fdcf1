/*
 * Maps the mode variable's text to a SearchMode; the comparison is exact, so "Nearby" or "full "
 * gives the error.
 */
#include "matching/search_mode.h"

#include <cstring>
#include <string>

namespace velmor::matching {

Result<SearchMode> parseSearchMode(const char* value) {
  // The null test comes first because the later tests read through the pointer.
  if (value == nullptr || *value == '\0' || std::strcmp(value, "full") == 0) {
    return SearchMode::kFull;
  }
  if (std::strcmp(value, "nearby") == 0) return SearchMode::kNearby;
  if (std::strcmp(value, "memory") == 0) return SearchMode::kMemory;
  return Error{std::string("Invalid ") + kSearchModeVariable + " \"" + value +
               "\": allowed values are \"full\" (the default, also when unset or empty), "
               "\"nearby\" and \"memory\""};
}

}  // namespace velmor::matching
