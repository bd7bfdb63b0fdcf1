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
// Lives beside the throw hook, so that any program that builds panic reports links the hook in
// too, even when a library linked before ours (a sanitizer runtime) also defines __cxa_throw.
bool throwHookLinked();
}  // namespace detail

}  // namespace velmor::http
