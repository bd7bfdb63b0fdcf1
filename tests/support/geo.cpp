#include "support/geo.h"

#include <cmath>

namespace velmor::testing {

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
  switch (((how % 7) + 7) % 7) {
    case 0:
      return {lat, lng};
    case 1:
      return {lat, lng + 360};
    case 2:
      return {lat, lng - 720};
    case 3:
      return {180 - lat, lng + 180};
    case 4:
      return {-180 - lat, lng - 180};
    case 5:
      return {lat + 360, lng};
    default:
      return {lat - 360, lng + 720};
  }
}

}  // namespace velmor::testing
