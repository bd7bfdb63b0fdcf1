// The part of the ride table a nearby search asks the database for: a region of the key that the
// ride index stores, derived from the trip so that it holds every ride the exact distance test
// can keep, poles, the 180th meridian and coordinates outside the usual ranges included.
//
// The key places both ends of a ride on the unit sphere and projects each onto the face of the
// cube around the sphere that the point faces (gnomonic projection: no seam at a meridian, no
// singular pole); an end of the trip turns into a rectangle on each face its neighbourhood can
// reach, and a ride is asked for when its origin and its destination lie in a rectangle of the
// respective end. A cap test on the unit vectors then leaves out what the rectangles add.
#pragma once

#include <array>

namespace velmor::matching {

// A passenger's trip, decimal degrees, as read from the request.
struct Trip {
  double oLat = 0, oLng = 0, dLat = 0, dLng = 0;
};

// The ride index places a ride only when all four of its coordinates are finite and within this
// many degrees; it stores every other ride under one key that every search reads, and a trip end
// beyond it gets no bound on that end.
inline constexpr double kIndexedDegrees = 1000;

// Nor does it place a ride with a coordinate nearer 0 than this, but 0: the database's float8
// arithmetic refuses a product that rounds a non-zero value to 0 (underflow), where C++ rounds
// silently, and would refuse such a ride's key (its insert, with the index in place) and its
// cap test. A trip's coordinate that near 0 counts as 0. So every coordinate that meets the
// arithmetic is 0 or at least this far from it, each coordinate of a unit vector is 0 or above
// 1e-119 in magnitude (sine and cosine of a double between -17.5 and 17.5 are 0 only at 0, and
// at least 6.1e-17 away from their zeros), and no product of two of them, nor any step before,
// comes near the smallest double.
inline constexpr double kTinyDegrees = 1e-100;

// Whether the index places a ride end at (lat, lng), as the key's condition decides.
bool placedByIndex(double lat, double lng);

// An end point's face coordinate u (offset by 4 x the face's number, so faces do not overlap)
// and v. Faces: 0 +x, 1 -x, 2 +y, 3 -y, 4 +z, 5 -z.
inline constexpr double kFaceOffset = 4;
// The key stores the destination's coordinates shifted by this much, so that they always form
// the upper corner of a box whose lower corner is the origin's.
inline constexpr double kDestinationShift = 32;

// The point on the unit sphere that the ride index uses for (lat, lng), computed as the database
// computes it: degrees to radians by one multiplication, then cosine and sine.
std::array<double, 3> unitVector(double lat, double lng);

// A rectangle of face coordinates: u (with its face's offset) and v.
struct FaceRect {
  double uLo = 0, uHi = 0, vLo = 0, vHi = 0;
};

struct Region {
  enum class Kind {
    kEverything,  // neither end of the trip can be bounded: every open ride must be read
    kBounded,     // the rides with an end in a rectangle of each end, and those never indexed
    kNothing,     // a coordinate of the trip is NaN or infinite, so no ride can match
  };
  Kind kind = Kind::kEverything;
  // Per end (origin, destination), the rectangles that hold its possible matches.
  std::array<std::array<FaceRect, 3>, 2> rects{};
  std::array<int, 2> rectCount{};
  // Per end, the cap of the sphere around the trip's point: a ride end k is inside when
  // k . centre >= minDot (centre is a unit vector, so this bounds the chord between them).
  std::array<double, 6> centre{};
  std::array<double, 2> minDot{};
};

Region nearbyRegion(const Trip& trip);

}  // namespace velmor::matching
