#include "matching/haversine.h"

#include <cmath>

// Fused multiply-adds would skip an intermediate rounding and move results by a last bit, which
// matters where a distance meets the radius exactly; keep every product and sum rounded.
#include "util/strict_float.h"

namespace velmor::matching {
namespace {

constexpr double kEarthRadiusM = 6371000;
constexpr double kPi = 3.141592653589793;

// Multiply by pi, then divide by 180: a precomputed pi/180 can differ in the last bit.
double toRadians(double degrees) { return (degrees * kPi) / 180; }

}  // namespace

double haversine(double lat1, double lon1, double lat2, double lon2) {
  const double dLat = toRadians(lat2 - lat1);
  const double dLon = toRadians(lon2 - lon1);
  const double phi1 = toRadians(lat1);
  const double phi2 = toRadians(lat2);
  const double halfLat = dLat * 0.5;
  const double halfLon = dLon * 0.5;
  const double sinHalfLat = std::sin(halfLat);
  const double sinHalfLon = std::sin(halfLon);
  // Not clamped to [0, 1]: near-antipodal rounding above 1 is meant to surface as NaN.
  const double a =
      sinHalfLat * sinHalfLat + ((std::cos(phi1) * std::cos(phi2)) * sinHalfLon) * sinHalfLon;
  const double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  return kEarthRadiusM * c;
}

DistanceFrom::DistanceFrom(double lat, double lon, double radiusM)
    : lat_(lat),
      lon_(lon),
      cosPhi_(std::cos(toRadians(lat))),
      maxLatDiff_(radiusM / kEarthRadiusM * 180 / kPi * (1 + 1e-9)) {}

double DistanceFrom::to(double lat2, double lon2) const {
  const double dLat = toRadians(lat2 - lat_);
  const double dLon = toRadians(lon2 - lon_);
  const double phi2 = toRadians(lat2);
  const double halfLat = dLat * 0.5;
  const double halfLon = dLon * 0.5;
  const double sinHalfLat = std::sin(halfLat);
  const double sinHalfLon = std::sin(halfLon);
  const double a = sinHalfLat * sinHalfLat + ((cosPhi_ * std::cos(phi2)) * sinHalfLon) * sinHalfLon;
  const double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  return kEarthRadiusM * c;
}

bool DistanceFrom::beyond(double lat2) const {
  return std::fabs(lat_) <= 90 && std::fabs(lat2) <= 90 && std::fabs(lat2 - lat_) > maxLatDiff_;
}

}  // namespace velmor::matching
