// A background task that dies with an exception says so: one line in the service log, never
// silence. For work nobody awaits (timer callbacks, detached coroutines, thread bodies).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmor {

// "<task> failed: <what>" in the service log, with the exception's text when it has one.
void reportTaskFailure(std::string_view task, std::exception_ptr failure);

// Completion handler for co_spawn: reports an exception out of the coroutine and ignores any
// result, so that a detached task that dies is one line in the service log.
struct ReportTaskFailure {
  std::string task;
  template <class... Result>
  void operator()(std::exception_ptr failure, Result&&...) const {
    if (failure) reportTaskFailure(task, failure);
  }
};

}  // namespace velmor
