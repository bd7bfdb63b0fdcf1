// Great-circle distance between two points given in decimal degrees, on a sphere of radius
// 6371000 m. Every operation is a single rounded double operation in a fixed order, so results
// compare exactly against the 3000 m search radius on every build.
#pragma once

namespace velmor::matching {

// Metres from (lat1, lon1) to (lat2, lon2). No range check: any NaN or infinite argument, or a
// pair so nearly antipodal that rounding lifts the haversine above 1, gives NaN. Swapping the two
// points gives the same result bit for bit.
double haversine(double lat1, double lon1, double lat2, double lon2);

// Distances from one fixed point, bit for bit as haversine(lat, lon, ...) gives them, with the work
// that depends only on the fixed point done once: a search measures every candidate row from the
// same two points.
class DistanceFrom {
 public:
  DistanceFrom(double lat, double lon, double radiusM);
  double to(double lat2, double lon2) const;
  // True only when the point certainly lies farther than the radius, judged from the latitudes
  // alone (valid while both lie within +-90 degrees, where the great circle is at least as long as
  // the latitude difference); a margin keeps every point near the radius for the exact distance.
  bool beyond(double lat2) const;

 private:
  double lat_, lon_;
  double cosPhi_;
  double maxLatDiff_;  // degrees
};

}  // namespace velmor::matching
