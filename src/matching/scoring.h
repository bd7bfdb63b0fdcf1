// The per-ride numbers of a match search: the radius test, the match percentage, the passenger's
// share of the price and the distances as shown. Each is a fixed sequence of rounded double
// operations, so boundary values (3000 m, halves) come out the same on every build.
#pragma once

#include <cstdint>

namespace velmor::matching {

constexpr double kSearchRadiusM = 3000;

// The integer nearest to x, halves away from zero (2.5 -> 3, -2.5 -> -3, 0.49999999999999994 ->
// 0); integral, infinite and NaN values come back unchanged, |x| < 0.5 gives a zero signed as x.
double nearest(double x);

// True when both distances are known to lie within kSearchRadiusM (exactly 3000 m is within).
bool withinRadius(double distOrigin, double distDest);

// Each side scores 100 - (d / 3000) * 20; the percentage is their average, truncated toward zero
// and clamped to 60..99 (a NaN average gives 60).
int64_t matchPercentage(double distOrigin, double distDest);

// Half the price, to the nearest hundredth: nearest(price * 0.5 * 100) / 100.
double priceShare(double price);

// A distance as shown in the answer, to the nearest tenth of a metre.
double displayDistance(double d);

}  // namespace velmor::matching
