#include "util/task_failure.h"

#include "log/log.h"

namespace velmor {

std::string taskFailureLine(std::string_view task, std::exception_ptr failure) {
  std::string line(task);
  line += " failed: ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "unknown exception";
  }
  // One line, whatever the text holds.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void reportTaskFailure(std::string_view task, std::exception_ptr failure) {
  log::info(taskFailureLine(task, failure));
}

}  // namespace velmor
