// A point in time as the service carries it from the database to its answers.
#pragma once

#include <cstdint>

namespace velmor {

// A point in time, to the microsecond (the database keeps no finer resolution), together with
// the zone it is written out in.
struct Instant {
  int64_t unixMicros = 0;  // microseconds since 1970-01-01T00:00:00Z
  bool local = false;      // written in the process's local time zone; otherwise in UTC
  bool operator==(const Instant&) const = default;
};

}  // namespace velmor
