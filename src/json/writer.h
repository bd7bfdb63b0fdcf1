// Appends JSON values to a text buffer in the exact form the service's answers use: escaped
// strings safe to embed in HTML, shortest round-trip numbers and RFC 3339 instants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/instant.h"

namespace velmor::json {

// Writes s as a quoted JSON string. Escapes \" \\ \n \r \t, other control bytes as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and each byte that does not
// start a valid UTF-8 sequence as \ufffd; everything else is copied.
void appendString(std::string& out, std::string_view s);

// Writes the shortest digits that read back as v: plain notation for 0 and 1e-6 <= |v| < 1e21,
// otherwise exponent notation (1e+21, 1.5e-10). Returns false, appending nothing, for NaN and
// infinities, which JSON cannot express.
bool appendDouble(std::string& out, double v);

void appendInt(std::string& out, int64_t v);

// Writes t as a quoted RFC 3339 date and time: fraction only when non-zero, trailing zeros
// trimmed; "Z" for a zero offset, else +-HH:MM. UTC instants always end in Z; local ones use the
// process's time zone (TZ) at that instant. Returns false, appending nothing, when the year in
// that zone is outside 0..9999 or the local zone cannot be determined.
bool appendInstant(std::string& out, velmor::Instant t);

// The calendar year of t in the zone it is written in, to explain a failed appendInstant;
// nullopt when the local zone cannot be determined.
std::optional<int64_t> instantYear(velmor::Instant t);

}  // namespace velmor::json
