#include "util/task_failure.h"

#include "log/log.h"

#include <string>

namespace velmor {

void reportTaskFailure(std::string_view task, std::exception_ptr failure) {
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
  log::info(line);
}

}  // namespace velmor
