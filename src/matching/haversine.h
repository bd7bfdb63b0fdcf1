// Great-circle distance between two points given in decimal degrees, on a sphere of radius
// 6371000 m. Every operation is a single rounded double operation in a fixed order, so results
// compare exactly against the 3000 m search radius on every build.
#pragma once

namespace velmor::matching {

// Metres from (lat1, lon1) to (lat2, lon2). No range check: any NaN or infinite argument, or a
// pair so nearly antipodal that rounding lifts the haversine above 1, gives NaN. Swapping the two
// points gives the same result bit for bit.
double haversine(double lat1, double lon1, double lat2, double lon2);

}  // namespace velmor::matching
