#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace velmor::json {
namespace {

// Bytes that appendString copies without a second look.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

constexpr char kHex[] = "0123456789abcdef";

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Non-zero when some byte of v is zero (exact as a yes/no answer).
constexpr uint64_t anyZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// Whether any of eight bytes needs more than copying: a control byte, a non-ASCII byte, or one
// of " \\ < > &. Lets appendString skip plain text eight bytes at a time.
bool blockNeedsAttention(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return ((w & kHighBits) | ((w - kOnes * 0x20) & ~w & kHighBits) | anyZeroByte(w ^ (kOnes * '"')) |
          anyZeroByte(w ^ (kOnes * '\\')) | anyZeroByte(w ^ (kOnes * '<')) |
          anyZeroByte(w ^ (kOnes * '>')) | anyZeroByte(w ^ (kOnes * '&'))) != 0;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (avail bytes left), or 0 when p[0] does not start one:
// overlong forms, surrogates, code points above U+10FFFF and truncated sequences are invalid.
size_t validSequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;  // stray continuation byte, or an overlong two-byte form
  if (c < 0xE0) return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would exceed U+10FFFF
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  return 0;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
CivilDate civilFromDays(int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01 so leap days end each 400-year era
  const int64_t era = floorDiv(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);                 // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // March = 0
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The instant split into the wall-clock second in its zone, the microseconds and the offset.
struct WallClock {
  int64_t seconds;  // since 1970-01-01T00:00:00 of the zone's wall clock
  int64_t micros;   // [0, 999999]
  int64_t offset;   // zone offset from UTC in seconds
};

bool toWallClock(velmor::Instant t, WallClock& w) {
  const int64_t utcSeconds = floorDiv(t.unixMicros, 1000000);
  w.micros =
      t.unixMicros % 1000000;  // not unixMicros - seconds * 10^6: that overflows near INT64_MIN
  if (w.micros < 0) w.micros += 1000000;
  w.offset = 0;
  if (t.local) {
    const auto tt = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return false;
    w.offset = tm.tm_gmtoff;
  }
  w.seconds = utcSeconds + w.offset;
  return true;
}

char* putTwoDigits(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* runStart = p;
  while (p < end) {
    while (end - p >= 8 && !blockNeedsAttention(p)) p += 8;
    if (p == end) break;
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    size_t len = 0;
    if (c >= 0x80) {
      len = validSequenceLength(p, static_cast<size_t>(end - p));
      // U+2028 and U+2029 (E2 80 A8/A9) end JavaScript string literals, so they are escaped.
      const bool separator = len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (len != 0 && !separator) {
        p += len;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(runStart), static_cast<size_t>(p - runStart));
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++p;
    } else if (len == 0) {
      out.append("\\ufffd", 6);
      ++p;
    } else {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    }
    runStart = p;
  }
  out.append(reinterpret_cast<const char*>(runStart), static_cast<size_t>(p - runStart));
  out.push_back('"');
}

bool appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // Below 2^53 the doubles are at most 1 apart, so an integral value's shortest digits are its
  // integer digits: the common whole prices and distances skip the float formatter.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    appendInt(out, static_cast<int64_t>(v));
    return true;
  }
  // Shortest round-trip digits come from the scientific form "-d.ddde+XX"; plain notation is laid
  // out from them, since to_chars' fixed form would print all digits of large integers exactly.
  char sci[32];
  const char* const sciEnd =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* ePos = sci;
  while (*ePos != 'e') ++ePos;
  const char* expDigits = ePos + 2;
  int exp10 = 0;
  for (const char* q = expDigits; q < sciEnd; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (ePos[1] == '-') exp10 = -exp10;

  const double mag = std::fabs(v);
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(sci, static_cast<size_t>(ePos - sci));
    out.push_back('e');
    out.push_back(ePos[1]);
    while (*expDigits == '0' && expDigits + 1 < sciEnd) ++expDigits;
    out.append(expDigits, static_cast<size_t>(sciEnd - expDigits));
    return true;
  }

  char digits[20];
  int nDigits = 0;
  for (const char* p = sci; p < ePos; ++p) {
    if (*p >= '0' && *p <= '9') digits[nDigits++] = *p;
  }
  char buf[48];  // at most "-" + 21 integer digits, or "-0." + 5 zeros + 17 digits
  char* p = buf;
  if (v < 0) *p++ = '-';
  if (exp10 < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exp10; --i) *p++ = '0';
    for (int i = 0; i < nDigits; ++i) *p++ = digits[i];
  } else {
    const int intDigits = exp10 + 1;
    for (int i = 0; i < intDigits; ++i) *p++ = i < nDigits ? digits[i] : '0';
    if (nDigits > intDigits) {
      *p++ = '.';
      for (int i = intDigits; i < nDigits; ++i) *p++ = digits[i];
    }
  }
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

bool appendInstant(std::string& out, velmor::Instant t) {
  WallClock w;
  if (!toWallClock(t, w)) return false;
  const int64_t days = floorDiv(w.seconds, 86400);
  const auto secondOfDay = static_cast<unsigned>(w.seconds - days * 86400);
  const CivilDate date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) return false;

  char buf[48];  // "YYYY-MM-DDTHH:MM:SS.fffffffff+HH:MM" with quotes
  char* p = buf;
  *p++ = '"';
  const auto year = static_cast<unsigned>(date.year);
  p = putTwoDigits(p, year / 100);
  p = putTwoDigits(p, year % 100);
  *p++ = '-';
  p = putTwoDigits(p, date.month);
  *p++ = '-';
  p = putTwoDigits(p, date.day);
  *p++ = 'T';
  p = putTwoDigits(p, secondOfDay / 3600);
  *p++ = ':';
  p = putTwoDigits(p, secondOfDay / 60 % 60);
  *p++ = ':';
  p = putTwoDigits(p, secondOfDay % 60);
  if (w.micros != 0) {
    // Nanoseconds as nine digits with trailing zeros dropped; microseconds leave three of them.
    auto frac = static_cast<unsigned>(w.micros);
    int width = 6;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *p++ = '.';
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += width;
  }
  if (w.offset == 0) {
    *p++ = 'Z';
  } else {
    // Seconds of an offset are not shown; the minutes are cut toward zero.
    int64_t minutes = w.offset / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    const auto hours = static_cast<unsigned>(minutes / 60);
    p = hours < 100 ? putTwoDigits(p, hours) : std::to_chars(p, p + 8, hours).ptr;
    *p++ = ':';
    p = putTwoDigits(p, static_cast<unsigned>(minutes % 60));
  }
  *p++ = '"';
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

std::optional<int64_t> instantYear(velmor::Instant t) {
  WallClock w;
  if (!toWallClock(t, w)) return std::nullopt;
  return civilFromDays(floorDiv(w.seconds, 86400)).year;
}

}  // namespace velmor::json
