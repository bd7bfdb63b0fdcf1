// Looks up one parameter in a URL query string the way HTML forms encode it ("+" for a space,
// "%XX" for a byte), skipping malformed pieces instead of failing the whole query.
#pragma once

#include <string>
#include <string_view>

namespace velmor::text {

// rawQuery is the text after the first "?" of the request target. It is split at "&"; empty
// pieces, pieces holding ";" and pieces with a "%" not followed by two hex digits (in the name or
// the value) are skipped. Each piece is name=value (no "=" means an empty value), both decoded.
// Returns the decoded value of the first surviving piece whose decoded name equals name exactly,
// or "" when there is none.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace velmor::text
