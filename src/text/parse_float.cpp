#include "text/parse_float.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace velmor::text {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII-only case folding; lowerWord must already be lower case.
bool equalsIgnoreCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// What came just before the current character, for the underscore rule: an underscore must
// follow a digit (or the "0x" prefix) and be followed by a digit.
enum class Prev { kStart, kDigit, kUnderscore, kOther };

// Checks an unsigned decimal or hexadecimal number against the accepted grammar. strtod alone
// is too lenient (leading spaces, "0x1" without exponent, "nan(...)") and knows no underscores.
bool wellFormed(std::string_view s, bool& hasUnderscores) {
  const size_t n = s.size();
  size_t i = 0;
  bool hex = false;
  if (n >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    i = 2;
  }
  Prev prev = hex ? Prev::kDigit : Prev::kStart;
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (hex ? isHexDigit(c) : isDigit(c)) {
      sawDigits = true;
      prev = Prev::kDigit;
    } else if (c == '_') {
      if (prev != Prev::kDigit) return false;
      hasUnderscores = true;
      prev = Prev::kUnderscore;
    } else if (c == '.') {
      if (sawDot || prev == Prev::kUnderscore) return false;
      sawDot = true;
      prev = Prev::kOther;
    } else {
      break;
    }
  }
  if (!sawDigits || prev == Prev::kUnderscore) return false;
  if (i == n) return !hex;  // the binary exponent of a hexadecimal number is mandatory

  const char expChar = s[i];
  if (hex ? (expChar != 'p' && expChar != 'P') : (expChar != 'e' && expChar != 'E')) return false;
  ++i;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= n || !isDigit(s[i])) return false;
  prev = Prev::kDigit;
  for (++i; i < n; ++i) {
    if (isDigit(s[i])) {
      prev = Prev::kDigit;
    } else if (s[i] == '_' && prev == Prev::kDigit) {
      hasUnderscores = true;
      prev = Prev::kUnderscore;
    } else {
      return false;
    }
  }
  return prev != Prev::kUnderscore;
}

// Rounds an already validated number; text must be NUL-terminated and free of underscores.
double roundedValue(const char* text) {
  const int savedErrno = errno;  // ERANGE on overflow/underflow is expected, not news
  const double v = std::strtod(text, nullptr);
  errno = savedErrno;
  return v;
}

}  // namespace

double parseCoordinate(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  bool hasSign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    hasSign = true;
    body.remove_prefix(1);
  }

  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!hasSign && equalsIgnoreCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hasUnderscores = false;
  if (!wellFormed(body, hasUnderscores)) return 0;

  // strtod needs a terminated copy; the sign stays with the text so -0 and tiny negatives keep it.
  constexpr size_t kStackSize = 128;
  char stackBuf[kStackSize];
  std::string heapBuf;
  char* out = stackBuf;
  if (s.size() >= kStackSize) {
    heapBuf.resize(s.size() + 1);
    out = heapBuf.data();
  }
  char* p = out;
  if (hasUnderscores) {
    for (const char c : s) {
      if (c != '_') *p++ = c;
    }
  } else {
    s.copy(p, s.size());
    p += s.size();
  }
  *p = '\0';
  return roundedValue(out);
}

}  // namespace velmor::text
