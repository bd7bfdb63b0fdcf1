// The panic report: what the recovery middleware writes to standard error when a handler fails,
// with the call stack taken where the failure was thrown.
#pragma once

#include <string>
#include <string_view>

namespace velmor::http {

// Builds the report for the exception currently being handled (call only inside a catch block):
// an empty line, " panic: <text>", a line with one space, then the frames from the throwing
// function outward, that function marked with "->". Colour marks that function in red.
std::string panicReport(std::string_view failureText, bool colour);

namespace detail {
// Records the call stack of a throw, keyed by the exception object (called by the throw hook).
void recordThrow(void* exceptionObject, void* const* frames, int count);
}  // namespace detail

}  // namespace velmor::http
