#include "http/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace velmor::http {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Case {
  nanoseconds duration;
  std::string text;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.duration.count() << "ns"; }

class DurationTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(DurationTextTest, FormatsLikeTheRequestLogShowsIt) {
  EXPECT_EQ(durationText(GetParam().duration), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTextTest,
    ::testing::Values(
        // Zero has a unit of its own.
        Case{nanoseconds(0), "0s"},
        // Whole nanoseconds below a microsecond.
        Case{nanoseconds(1), "1ns"}, Case{nanoseconds(999), "999ns"},
        // Microseconds with up to three decimals, trailing zeros and a bare point dropped.
        Case{nanoseconds(1000), "1\u00b5s"}, Case{nanoseconds(1500), "1.5\u00b5s"},
        Case{nanoseconds(1001), "1.001\u00b5s"}, Case{nanoseconds(12602), "12.602\u00b5s"},
        Case{nanoseconds(12600), "12.6\u00b5s"}, Case{nanoseconds(999999), "999.999\u00b5s"},
        // Milliseconds with up to six decimals.
        Case{microseconds(1000), "1ms"}, Case{nanoseconds(1000001), "1.000001ms"},
        Case{nanoseconds(3366556), "3.366556ms"}, Case{microseconds(1500), "1.5ms"},
        Case{milliseconds(500), "500ms"}, Case{nanoseconds(999999999), "999.999999ms"},
        // Seconds with up to nine decimals.
        Case{seconds(1), "1s"}, Case{nanoseconds(1000000001), "1.000000001s"},
        Case{milliseconds(1500), "1.5s"}, Case{milliseconds(59999), "59.999s"},
        // Whole minutes once a minute is reached; hours then always show minutes.
        Case{seconds(60), "1m0s"}, Case{seconds(90), "1m30s"}, Case{milliseconds(61500), "1m1.5s"},
        Case{minutes(59) + seconds(59), "59m59s"}, Case{hours(1), "1h0m0s"},
        Case{hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
        Case{hours(1) + seconds(1), "1h0m1s"}, Case{hours(26) + minutes(3), "26h3m0s"},
        // Negative durations carry a minus sign in front of the same text.
        Case{nanoseconds(-1), "-1ns"}, Case{nanoseconds(-1500), "-1.5\u00b5s"},
        Case{milliseconds(-1500), "-1.5s"},
        Case{-hours(1) - minutes(2) - milliseconds(3500), "-1h2m3.5s"},
        // The extremes of a signed 64-bit count, whose magnitude does not fit the type itself.
        Case{nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        Case{nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"}));

}  // namespace
}  // namespace velmor::http
