/*
 * Splits a host:port text at one colon, checks both halves and returns them with the text as
 * given; a failed check returns one error that quotes the whole value.
 */
#include "ops/address.h"

#include <charconv>

namespace velmor::ops {

Result<std::optional<Address>> parseAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<Address>();
  std::string text(value);
  auto bad = [&] {
    return Error{std::string("Invalid ") + kOpsAddressVariable + " \"" + text +
                 "\": want host:port, for example 127.0.0.1:9100"};
  };
  // The last colon, so "[::1]:9100" gives "[::1]" and "9100".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return bad();
  } else if (host.find_first_of(":[] \t") != std::string::npos) {
    return bad();  // an IPv6 address goes in brackets
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit without an error, so "91x" is caught only by comparing
  // end.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 ||
      n > 65535) {
    return bad();
  }
  return std::optional<Address>(Address{host, static_cast<uint16_t>(n), text});
}

}  // namespace velmor::ops
