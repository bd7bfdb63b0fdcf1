/*
 * Copies text byte by byte in one shared loop, writing control bytes as hex and, for the quoted
 * form, backslash-escaping quotes and backslashes.
 */
#include "util/quote.h"

namespace velmor {

namespace {

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  // High nibble first: a newline, 0x0a, gives "0" then "a".
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string escape(std::string_view s, bool escapeQuotes) {
  std::string out;
  out.reserve(s.size() + 2);
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would otherwise be negative and pass the c < 0x20
    // test.
    const auto c = static_cast<unsigned char>(ch);
    if (escapeQuotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view s) { return escape(s, false); }

std::string quoted(std::string_view s) { return "\"" + escape(s, true) + "\""; }

}  // namespace velmor
