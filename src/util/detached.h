// Completion handlers for coroutines spawned detached: one that ends by an exception is never
// silent.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velmor::util {

// Logs "<what> failed: <exception text>" on the service log (see task_failure.h) when the coroutine ended by an exception and
// does nothing otherwise; with `fatal`, the process then exits with status 1.
class FailureLogger {
 public:
  FailureLogger(std::string what, bool fatal) : what_(std::move(what)), fatal_(fatal) {}

  // A coroutine's completion: its exception (null when it returned), then any value it gave.
  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const {
    if (e) report(e);
  }

 private:
  void report(std::exception_ptr e) const;

  std::string what_;
  bool fatal_;
};

// For co_spawn: a task whose failure ends only itself.
inline FailureLogger logFailure(std::string what) { return {std::move(what), false}; }
// For co_spawn: a task the service cannot go on without.
inline FailureLogger exitOnFailure(std::string what) { return {std::move(what), true}; }

}  // namespace velmor::util
