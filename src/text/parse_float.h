// Reads a coordinate from request text: the number forms the match search accepts, with
// anything else counting as 0. Pure, locale-independent and allocation-free for short inputs.
#pragma once

#include <string_view>

namespace velmor::text {

// The whole text must be one number: decimal ("-33.5", ".5", "7.", "1e-3"), hexadecimal with a
// binary exponent ("0x1.8p1"), either with underscores between digits ("1_2.5", "0x_1p0"),
// "inf"/"infinity" (any case, optional sign) or "nan" (any case, no sign). The result is the
// nearest double, ties to even; beyond the largest finite double it is +-infinity, below the
// smallest subnormal +-0. Anything else, including surrounding spaces, gives 0.
double parseCoordinate(std::string_view s);

}  // namespace velmor::text
