// text::parseCoordinate on arbitrary text, differential against strtod: a text in one of the
// accepted forms (decimal, hexadecimal with a binary exponent, either with underscores between
// digits, inf/infinity, unsigned nan) must give exactly what strtod gives for it with the
// underscores taken out, bit for bit; every other text must give 0.
#include "text/parse_float.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// digits ["." digits], at least one digit in all, or "." digits; returns the length matched.
std::size_t mantissa(std::string_view s, bool (*digit)(char)) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && digit(s[i])) ++i, ++n;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++n;
  }
  return n == 0 ? 0 : i;
}

// marker [+-] decimal-digits, to the end of s.
bool exponentTail(std::string_view s, char lowerMarker) {
  if (s.empty() || (s[0] | 0x20) != lowerMarker) return false;
  std::size_t i = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isDec(s[i])) return false;
  }
  return true;
}

bool plainDecimal(std::string_view s) {
  const std::size_t m = mantissa(s, isDec);
  if (m == 0) return false;
  return m == s.size() || exponentTail(s.substr(m), 'e');
}

bool plainHex(std::string_view s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  s.remove_prefix(2);
  const std::size_t m = mantissa(s, isHex);
  return m != 0 && exponentTail(s.substr(m), 'p');
}

// Takes the underscores out of an unsigned number text; false when one of them does not stand
// between two digits of its part (hex digits before a hexadecimal exponent) or right after "0x".
bool stripUnderscores(std::string_view body, std::string& out) {
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  const std::size_t marker = body.find_first_of(hex ? "pP" : "eE");
  out.clear();
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '_') {
      out += body[i];
      continue;
    }
    auto digit = hex && i < marker ? isHex : isDec;
    const bool leftOk = (hex && i == 2) || (i > 0 && digit(body[i - 1]));
    const bool rightOk = i + 1 < body.size() && digit(body[i + 1]);
    if (!leftOk || !rightOk) return false;
  }
  return true;
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

[[noreturn]] void fail(const char* what, std::string_view in, double got, double want) {
  std::fprintf(stderr, "parseCoordinate: %s\n  input: [", what);
  for (unsigned char c : in) {
    if (c >= 0x20 && c < 0x7f) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "]\n  got:  %a (%016llx)\n  want: %a (%016llx)\n", got,
               static_cast<unsigned long long>(bitsOf(got)), want,
               static_cast<unsigned long long>(bitsOf(want)));
  std::abort();
}

double strtodWhole(const std::string& text) {
  const int saved = errno;
  const double v = std::strtod(text.c_str(), nullptr);
  errno = saved;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const double got = velmor::text::parseCoordinate(in);

  std::string_view body = in;
  const bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  const bool negative = sign && body[0] == '-';
  if (sign) body.remove_prefix(1);

  if (equalsLower(body, "inf") || equalsLower(body, "infinity")) {
    const double want = negative ? -HUGE_VAL : HUGE_VAL;
    if (bitsOf(got) != bitsOf(want)) fail("infinity form", in, got, want);
    return 0;
  }
  if (!sign && equalsLower(body, "nan")) {
    if (!std::isnan(got)) fail("nan form", in, got, NAN);
    return 0;
  }

  // The forms strtod accepts as they stand: the answers must agree bit for bit.
  if (in.find('\0') == std::string_view::npos && (plainDecimal(body) || plainHex(body))) {
    const double want = strtodWhole(std::string(in));
    if (bitsOf(got) != bitsOf(want)) fail("differs from strtod", in, got, want);
    return 0;
  }

  std::string stripped;
  if (in.find('_') != std::string_view::npos && stripUnderscores(body, stripped) &&
      (plainDecimal(stripped) || plainHex(stripped))) {
    const double want = strtodWhole((sign ? std::string(1, in[0]) : std::string()) + stripped);
    if (bitsOf(got) != bitsOf(want)) fail("underscore form differs from strtod", in, got, want);
    return 0;
  }

  if (got != 0) fail("text outside the accepted forms is not 0", in, got, 0);
  return 0;
}
