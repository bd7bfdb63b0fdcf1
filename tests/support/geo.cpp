/*
 * Computes places and index keys in the test, so that searches can be checked against values
 * worked out separately. Points are found with spherical trigonometry in radians and handed back
 * in degrees. Face keys start from the unit vector that the matching code supplies, and the older
 * index key is made by cutting clauses out of the current one.
 */
#include "support/geo.h"

// Rounded operations in the order written, as the database performs them.
#include "util/strict_float.h"

#include <cmath>

#include "matching/nearby_statements.h"
#include "matching/region.h"

namespace velmor::testing {

// Dividing by the radius turns metres into an angle: 111194.93 m north from (0, 0) is d =
// 0.0174533, which gives latitude 1 and longitude 0. The longitude is not wrapped, so a start near
// 180 can give more than 180.
std::array<double, 2> destinationPoint(double lat, double lng, double metres, double bearing) {
  const double d = metres / kEarthRadiusM;
  const double phi1 = lat * kPi / 180, lambda1 = lng * kPi / 180;
  const double phi2 =
      std::asin(std::sin(phi1) * std::cos(d) + std::cos(phi1) * std::sin(d) * std::cos(bearing));
  const double lambda2 = lambda1 + std::atan2(std::sin(bearing) * std::sin(d) * std::cos(phi1),
                                              std::cos(d) - std::sin(phi1) * std::sin(phi2));
  return {phi2 * 180 / kPi, lambda2 * 180 / kPi};
}

std::array<double, 2> rewritePlace(double lat, double lng, int how) {
  // The remainder of a negative number is negative in C++, so 7 is added and the remainder taken
  // again: -1 becomes 6, the default case.
  switch (((how % 7) + 7) % 7) {
    case 0:
      return {lat, lng};
    case 1:
      return {lat, lng + 360};
    case 2:
      return {lat, lng - 720};
    case 3:
      // Past the pole the cosine of the latitude changes sign, and the half turn of longitude
      // cancels that: (52, 13) becomes (128, 193), the same point.
      return {180 - lat, lng + 180};
    case 4:
      return {-180 - lat, lng - 180};
    case 5:
      return {lat + 360, lng};
    default:
      return {lat - 360, lng + 720};
  }
}

FaceKey databaseFaceKey(double lat, double lng, bool destination) {
  const auto p = matching::unitVector(lat, lng);
  const double ax = std::fabs(p[0]), ay = std::fabs(p[1]), az = std::fabs(p[2]);
  double u, v;
  // Ties go to x, then y, so a point on an edge gets one face. Dividing by the largest coordinate
  // keeps u and v within -1 to 1 before the offset, and steps of 4 leave gaps between faces. For p
  // = (0, -1, 0) the y face applies, with u = 12 and v = 0.
  if (ax >= ay && ax >= az) {
    u = p[1] / ax + (p[0] >= 0 ? 0 : 4);
    v = p[2] / ax;
  } else if (ay >= az) {
    u = p[0] / ay + (p[1] >= 0 ? 8 : 12);
    v = p[2] / ay;
  } else {
    u = p[0] / az + (p[2] >= 0 ? 16 : 20);
    v = p[1] / az;
  }
  if (destination) {
    u = u + matching::kDestinationShift;
    v = v + matching::kDestinationShift;
  }
  return {u, v, p};
}

std::string olderNearbyIndexKey() {
  std::string key = matching::nearbyIndexKey("");
  for (const char* c : {"originLat", "originLng", "destLat", "destLng"}) {
    const std::string column = std::string("\"") + c + "\"";
    // The text must equal the clause in the current key character for character, as only an exact
    // match is removed.
    const std::string notTiny = " AND (abs(" + column + ") >= 1e-100 OR " + column + " = 0)";
    const auto at = key.find(notTiny);
    if (at != std::string::npos) key.erase(at, notTiny.size());
  }
  return key;
}

}  // namespace velmor::testing
