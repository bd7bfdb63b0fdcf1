// The one statement the service sends: every open ride from the time threshold on, with its
// driver and the driver's verified vehicles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::matching {

inline constexpr std::string_view kCandidateQuery =
    "\n\t\tSELECT \n"
    "\t\t\tr.id, r.\"driverId\", r.\"originName\", r.\"originLat\", r.\"originLng\",\n"
    "\t\t\tr.\"destName\", r.\"destLat\", r.\"destLng\", r.price, r.\"availableSeats\", "
    "r.\"startTime\", r.status,\n"
    "\t\t\tu.name, u.avatar,\n"
    "\t\t\tv.model, v.plate\n"
    "\t\tFROM \"Ride\" r\n"
    "\t\tJOIN \"User\" u ON r.\"driverId\" = u.id\n"
    "\t\tLEFT JOIN \"Vehicle\" v ON v.\"driverId\" = u.id AND v.verified = true\n"
    "\t\tWHERE r.status = 'OPEN' AND r.\"startTime\" >= $1\n"
    "\t";

inline constexpr std::string_view kCandidateStatementName = "velmor_candidates";

// How far back the window reaches: rides that started up to 720 hours ago are still listed.
inline constexpr int64_t kWindowMicros = int64_t{720} * 3600 * 1000000;

// The threshold as the server reads it: the local date and clock time to the microsecond followed
// by the local UTC offset. A timestamp column ignores the offset and compares local wall clocks; a
// timestamptz column compares the exact instant.
std::string thresholdParam(int64_t unixMicros);

}  // namespace velmor::matching
