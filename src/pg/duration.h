// Reads the pool's duration settings (pool_max_conn_lifetime and friends), written the way the
// PostgreSQL client ecosystem writes them: "90s", "1h30m", "1.5h", "-2ms", "0".
#pragma once

#include <chrono>
#include <string_view>

#include "util/result.h"

namespace velmor::pg {

// An optional sign, then one or more <number><unit> terms, where a number is decimal digits with
// an optional fraction (".5", "1.", "1.25") and a unit is one of ns, us, µs (U+00B5), μs (U+03BC),
// ms, s, m, h. A bare "0" (signed or not) needs no unit. Empty text, a missing or unknown unit and
// a total beyond the int64 nanosecond range are errors; the error text quotes the input.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace velmor::pg
