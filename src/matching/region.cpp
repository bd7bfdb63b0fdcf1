#include "matching/region.h"

#include <algorithm>
#include <cmath>

// The margins below are worked out for rounded IEEE operations in the order written.
#include "util/strict_float.h"

#include "matching/scoring.h"

namespace velmor::matching {
namespace {

constexpr double kEarthRadiusM = 6371000;
// What PostgreSQL's radians() multiplies by: the double nearest to pi / 180.
constexpr double kRadiansPerDegree = 0.0174532925199432957692;

// Why the region holds every ride that the distance test keeps.
//
// 1. The chord. For coordinates of at most kIndexedDegrees, haversine() evaluates, up to
// rounding, the chord c between the exact unit vectors p1, p2 of its two points: a = (c / 2)^2
// holds for every real latitude and longitude (beyond +-90 and +-180 too), and the result is
// 2 R asin(c / 2) >= R c. So a distance of at most 3000 m means, in exact arithmetic,
// c <= 3000 / R = kMaxChord. Rounding moves a from its exact value by at most the sum of:
//  - the error of its four angle arguments (differences and latitudes in radians), each off by
//    at most 3.5 ulp of an angle below 2 x 1000 degrees = 34.9 rad: E <= 1.4e-14; each partial
//    derivative of a in them is at most 1 in magnitude, so 4 E <= 5.6e-14;
//  - the sines, cosines, products and sums themselves: below 1e-15.
// Near the radius a = (kMaxChord / 2)^2 and dc = da / sqrt(a), so c exceeds kMaxChord by at most
// 5.7e-14 / 2.35e-4 = 2.5e-10. The unit vector of a ride end (computed by the database) and of
// the trip's (computed here) are each within 1e-14 of exact per coordinate: radians() is off by
// 2 ulp of at most 17.5 rad, sine and cosine by an ulp; a trip's coordinate below kTinyDegrees,
// taken as 0, moves its vector by less than 2e-102 more. (A ride with such a coordinate is not
// placed: every search reads it, and the distance test alone decides.) kChordMargin (about 6 cm on
// the ground) covers these 2.5e-10 + 4e-14 forty times over: every match lies in the ball of radius
// kBallRadius around the trip's vector.
//
// 2. The cap test. |k - centre|^2 = |k|^2 + |centre|^2 - 2 k . centre, with both squared norms
// within 4 ulp of 1: every k in the ball has k . centre >= 1 - kBallRadius^2 / 2 - 8 ulp, and
// the ball's radius exceeds the largest chord of a match by enough (2 x 4.7e-4 x 9.7e-9 = 9e-12
// in the squares) to leave the 1e-15 of rounding far behind.
//
// 3. The rectangles. Face (axis a, sign s) gives u = p_b / (s p_a), v = p_c / (s p_a) for the
// two other axes b, c in order. Over the ball, s p_a >= s centre_a - r (r = kBallRadius) and
// |p_b| <= |centre_b| + r, and the gradient of u has length sqrt(1 + u^2) / (s p_a), so along
// the segment from the centre to any point of the ball u moves by at most
// r sqrt(1 + ((|centre_b| + r) / (s centre_a - r))^2) / (s centre_a - r); likewise v. The
// database puts a point on that face only when |p_a| is the largest of its three coordinates,
// which for a point of the ball requires s centre_a + 2 r >= |centre_b| and |centre_c|: every
// other face is left out. kFaceMargin covers the rounding of the quotients, of the face offset
// and of the destination shift (below 1e-14).
constexpr double kMaxChord = kSearchRadiusM / kEarthRadiusM;
constexpr double kChordMargin = 1e-8;
constexpr double kBallRadius = kMaxChord + kChordMargin;
constexpr double kMinDot = 1 - kBallRadius * kBallRadius / 2;
constexpr double kFaceMargin = 1e-9;

// Face coordinates of real keys lie within [-1, 21] x [-1, 1] (plus rounding); the key of the
// rides the index does not place lies at 1000.
constexpr FaceRect kAnyFace{-3, 4 * 5 + 3, -3, 3};

enum class End { kBounded, kUnbounded, kNothing };

End classify(double lat, double lng) {
  if (!std::isfinite(lat) || !std::isfinite(lng)) return End::kNothing;
  if (std::fabs(lat) > kIndexedDegrees || std::fabs(lng) > kIndexedDegrees) return End::kUnbounded;
  return End::kBounded;
}

// The rectangles, one per face the ball around `c` can reach (at most three, near a corner).
int faceRects(const std::array<double, 3>& c, std::array<FaceRect, 3>& out) {
  constexpr int kOthers[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  constexpr double r = kBallRadius;
  int n = 0;
  for (int axis = 0; axis < 3; ++axis) {
    for (int negative = 0; negative < 2; ++negative) {
      const double ca = negative ? -c[axis] : c[axis];
      const double cb = c[kOthers[axis][0]];
      const double cc = c[kOthers[axis][1]];
      if (ca + 2 * r + kFaceMargin < std::max(std::fabs(cb), std::fabs(cc))) continue;
      // A face the ball reaches is one it nearly faces: ca > 0.57 - 2 r, far from 0.
      const double nearest = ca - r;
      const double bMax = (std::fabs(cb) + r) / nearest;
      const double cMax = (std::fabs(cc) + r) / nearest;
      const double du = r * std::sqrt(1 + bMax * bMax) / nearest + kFaceMargin;
      const double dv = r * std::sqrt(1 + cMax * cMax) / nearest + kFaceMargin;
      const double u = cb / ca;
      const double v = cc / ca;
      const double offset = kFaceOffset * (2 * axis + negative);
      out[n++] = FaceRect{(u - du) + offset, (u + du) + offset, v - dv, v + dv};
    }
  }
  return n;
}

void setEnd(Region& region, int end, End kind, double lat, double lng) {
  double* centre = &region.centre[end * 3];
  switch (kind) {
    case End::kBounded: {
      // Within kTinyDegrees of 0 as 0, so that the cap test's products never underflow.
      auto flush = [](double degrees) { return std::fabs(degrees) < kTinyDegrees ? 0.0 : degrees; };
      const auto v = unitVector(flush(lat), flush(lng));
      std::copy(v.begin(), v.end(), centre);
      region.minDot[end] = kMinDot;
      region.rectCount[end] = faceRects(v, region.rects[end]);
      break;
    }
    case End::kUnbounded:
      std::fill(centre, centre + 3, 0.0);
      region.minDot[end] = -1;  // k . 0 = 0 >= -1 for every key
      region.rects[end][0] = kAnyFace;
      region.rectCount[end] = 1;
      break;
    case End::kNothing:
      std::fill(centre, centre + 3, 0.0);
      region.minDot[end] = 1;  // k . 0 = 0 < 1 for every key
      region.rectCount[end] = 0;
      break;
  }
}

}  // namespace

bool placedByIndex(double lat, double lng) {
  for (double c : {lat, lng}) {
    if (!(std::fabs(c) <= kIndexedDegrees && (std::fabs(c) >= kTinyDegrees || c == 0))) {
      return false;
    }
  }
  return true;
}

std::array<double, 3> unitVector(double lat, double lng) {
  const double phi = lat * kRadiansPerDegree;
  const double lambda = lng * kRadiansPerDegree;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

Region nearbyRegion(const Trip& trip) {
  const End origin = classify(trip.oLat, trip.oLng);
  const End dest = classify(trip.dLat, trip.dLng);
  Region region;
  if (origin == End::kNothing || dest == End::kNothing) {
    region.kind = Region::Kind::kNothing;
    setEnd(region, 0, End::kNothing, 0, 0);
    setEnd(region, 1, End::kNothing, 0, 0);
    return region;
  }
  if (origin == End::kUnbounded && dest == End::kUnbounded) return region;
  region.kind = Region::Kind::kBounded;
  setEnd(region, 0, origin, trip.oLat, trip.oLng);
  setEnd(region, 1, dest, trip.dLat, trip.dLng);
  return region;
}

}  // namespace velmor::matching
