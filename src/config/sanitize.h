// Cleans the database connection string before it is parsed: schema parameters would otherwise
// reach the server as run-time parameters, and empty query pieces carry nothing.
#pragma once

#include <string>
#include <string_view>

namespace velmor::config {

// Plain byte processing of the text after the first "?" (wherever it stands): the "&"-separated
// pieces that are empty or begin with exactly "schema=" are dropped, the others are kept in order.
// The text before the "?" is never changed; the "?" goes too when no piece is left. No decoding,
// no failure case, idempotent.
std::string sanitizePgURL(std::string_view url);

}  // namespace velmor::config
