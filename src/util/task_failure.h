// A background task that dies with an exception says so: one line in the service log, never
// silence. For work nobody awaits (timer callbacks, detached coroutines, thread bodies).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmor {

// "<task> failed: <what>" on one line, with the exception's text when it has one.
std::string taskFailureLine(std::string_view task, std::exception_ptr failure);

// Writes taskFailureLine to the service log.
void reportTaskFailure(std::string_view task, std::exception_ptr failure);

}  // namespace velmor
