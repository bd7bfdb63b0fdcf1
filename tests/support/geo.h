// Places on the sphere for the nearby-search tests: a point at a given distance and bearing, and
// the other ways of writing the same place that the distance formula accepts.
#pragma once

#include <array>
#include <string>

namespace velmor::testing {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kEarthRadiusM = 6371000;

// The point at `metres` from (lat, lng) in direction `bearing` (radians from north), on the
// sphere of the distance formula.
std::array<double, 2> destinationPoint(double lat, double lng, double metres, double bearing);

// Way `how` (0 to 6, taken modulo 7) of writing (lat, lng): as it is, with whole turns added to
// the longitude, reflected across a pole, or with a whole turn added to the latitude. All of
// them stay within 1000 degrees for a place written the usual way.
std::array<double, 2> rewritePlace(double lat, double lng, int how);

// The ride index's face coordinates of one end, as the database computes them from the stored
// coordinates (db/nearby-index.sql): the face of the largest coordinate of the unit vector, u
// offset by 4 per face, the destination shifted by 32.
struct FaceKey {
  double u, v;
  std::array<double, 3> unit;
};
FaceKey databaseFaceKey(double lat, double lng, bool destination);

// The ride index's key as an earlier db/nearby-index.sql built it, which placed rides with a
// coordinate next to 0: an index of it is one the service's statements never match, and the
// database cannot compute it for some of those rides.
std::string olderNearbyIndexKey();

}  // namespace velmor::testing
