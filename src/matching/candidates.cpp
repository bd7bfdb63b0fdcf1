/*
 * Turns a moment in Unix microseconds into local date and clock text with its UTC offset, the form
 * in which the search threshold is sent.
 */
#include "matching/candidates.h"

#include <cstdio>
#include <ctime>

namespace velmor::matching {

std::string thresholdParam(int64_t unixMicros) {
  int64_t seconds = unixMicros / 1000000;
  int64_t micros = unixMicros % 1000000;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder: -1
  // becomes second -1 and microsecond 999999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is printed separately, so the parts must be positive: -12600 gives -03:30:00.
  if (offset < 0) offset = -offset;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld%c%02ld:%02ld:%02ld",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, static_cast<long long>(micros), sign, offset / 3600,
                        (offset / 60) % 60, offset % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velmor::matching
