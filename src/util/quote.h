// Outside text inside error messages: control bytes are escaped so that every message stays one
// log line.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The text with control bytes written as \xNN.
std::string printable(std::string_view s);
// The text in double quotes, with quotes and backslashes escaped and control bytes as \xNN.
std::string quoted(std::string_view s);

}  // namespace velmor
