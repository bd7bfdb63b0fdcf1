#include "text/query_string.h"

namespace velmor::text {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the byte starting at in[i] and advances i past it; false on a malformed "%" escape.
bool decodeByte(std::string_view in, size_t& i, char& out) {
  const char c = in[i];
  if (c == '+') {
    out = ' ';
    ++i;
    return true;
  }
  if (c != '%') {
    out = c;
    ++i;
    return true;
  }
  if (in.size() - i < 3) return false;  // "%" needs two more characters
  const int hi = hexValue(in[i + 1]);
  const int lo = hexValue(in[i + 2]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<char>(hi * 16 + lo);
  i += 3;
  return true;
}

// Compares the decoded form of encoded with want without building it. A malformed escape makes
// the piece unusable anyway, so it simply counts as a mismatch.
bool decodedEquals(std::string_view encoded, std::string_view want) {
  size_t i = 0;
  size_t matched = 0;
  while (i < encoded.size()) {
    char c;
    if (!decodeByte(encoded, i, c)) return false;
    if (matched == want.size() || want[matched] != c) return false;
    ++matched;
  }
  return matched == want.size();
}

bool decode(std::string_view encoded, std::string& out) {
  out.clear();
  out.reserve(encoded.size());
  size_t i = 0;
  while (i < encoded.size()) {
    char c;
    if (!decodeByte(encoded, i, c)) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string value;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);

    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (!decodedEquals(rawName, name)) continue;
    // A bad escape in the value drops this piece only; a later occurrence may still count.
    if (decode(rawValue, value)) return value;
  }
  return {};
}

}  // namespace velmor::text
