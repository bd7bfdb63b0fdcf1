#include "util/detached.h"

#include "log/log.h"

namespace velmor::util {

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void FailureLogger::report(std::exception_ptr e) const {
  std::string line = what_ + ": " + exceptionText(e);
  if (fatal_) log::fatal(line);
  log::info(line);
}

}  // namespace velmor::util
