#include "matching/scoring.h"

#include <cmath>

// 100 - q * 20 must not become one fused multiply-add: the skipped rounding can move a score
// across an integer and change the truncated percentage.
#include "util/strict_float.h"

namespace velmor::matching {
namespace {

constexpr int64_t kMinPercentage = 60;
constexpr int64_t kMaxPercentage = 99;

double sideScore(double d) { return 100 - (d / kSearchRadiusM) * 20; }

}  // namespace

double nearest(double x) { return std::round(x); }

bool withinRadius(double distOrigin, double distDest) {
  // Written as <= so a NaN distance fails: "not > 3000" would let an unknown distance through.
  return distOrigin <= kSearchRadiusM && distDest <= kSearchRadiusM;
}

int64_t matchPercentage(double distOrigin, double distDest) {
  const double average = (sideScore(distOrigin) + sideScore(distDest)) * 0.5;
  // Clamp on the double first: converting NaN or a huge value to an integer is undefined.
  if (!(average >= kMinPercentage)) return kMinPercentage;
  if (average >= kMaxPercentage) return kMaxPercentage;
  return static_cast<int64_t>(average);  // truncates toward zero
}

double priceShare(double price) { return nearest(price * 0.5 * 100) / 100; }

double displayDistance(double d) { return nearest(d * 10) / 10; }

}  // namespace velmor::matching
