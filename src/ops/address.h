// VELMOR_OPS_ADDR: where the operations listener (metrics and readiness) listens, if anywhere.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::ops {

inline constexpr const char* kOpsAddressVariable = "VELMOR_OPS_ADDR";

struct Address {
  std::string host;  // a name or an address ("[::1]" given as "::1"); empty: every interface
  uint16_t port = 0;
  std::string text;  // as given
};

// nullopt for an unset or empty value (no listener); an error naming the variable and the value
// for anything but host:port with a port from 1 to 65535.
Result<std::optional<Address>> parseAddress(const char* value);

}  // namespace velmor::ops
