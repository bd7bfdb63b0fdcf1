// The service log (standard error) and the request log (standard output): line writers that put a
// local "YYYY/MM/DD hh:mm:ss " prefix in front and hand each line to the kernel in one write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velmor::log {

// Appends the current local date and time as "2006/01/02 15:04:05 " (with the trailing space).
void appendTimestamp(std::string& out);

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes prefix + message (+ newline when the message lacks one) in one write under the lock.
  void print(std::string_view message);
  // Writes the bytes as they are, in one write under the lock (the caller built a whole line).
  void writeRaw(std::string_view bytes);

 private:
  int fd_;
  std::mutex mu_;
};

LineWriter& serviceLog();
LineWriter& requestLog();

// Service log shorthands.
inline void info(std::string_view message) { serviceLog().print(message); }
[[noreturn]] void fatal(std::string_view message);

// Writes all of `bytes` to fd, retrying short writes and EINTR. False when the fd refuses.
bool writeAll(int fd, std::string_view bytes);

}  // namespace velmor::log
