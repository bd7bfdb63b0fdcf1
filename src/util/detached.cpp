/*
 * Turns a task's exception into one log line, sent as fatal or info by flag.
 */
#include "util/detached.h"

#include "log/log.h"
#include "util/task_failure.h"

namespace velmor::util {

void FailureLogger::report(std::exception_ptr e) const {
  std::string line = taskFailureLine(what_, e);
  if (fatal_) log::fatal(line);
  log::info(line);
}

}  // namespace velmor::util
