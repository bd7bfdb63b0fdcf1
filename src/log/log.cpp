#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velmor::log {

namespace {

// The prefix changes once a second; each thread keeps its own copy to avoid localtime_r (and its
// internal lock) on every request log line.
struct TimestampCache {
  time_t second = -1;
  char text[20] = {};  // "2006/01/02 15:04:05 "
};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void appendTimestamp(std::string& out) {
  thread_local TimestampCache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    struct tm tm {};
    localtime_r(&now, &tm);
    int year = tm.tm_year + 1900;
    char* p = cache.text;
    p[0] = static_cast<char>('0' + (year / 1000) % 10);
    p[1] = static_cast<char>('0' + (year / 100) % 10);
    p[2] = static_cast<char>('0' + (year / 10) % 10);
    p[3] = static_cast<char>('0' + year % 10);
    p[4] = '/';
    put2(p + 5, tm.tm_mon + 1);
    p[7] = '/';
    put2(p + 8, tm.tm_mday);
    p[10] = ' ';
    put2(p + 11, tm.tm_hour);
    p[13] = ':';
    put2(p + 14, tm.tm_min);
    p[16] = ':';
    put2(p + 17, tm.tm_sec);
    p[19] = ' ';
    cache.second = now;
  }
  out.append(cache.text, sizeof cache.text);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LineWriter::print(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  appendTimestamp(line);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeRaw(line);
}

void LineWriter::writeRaw(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writeAll(fd_, bytes);
}

LineWriter& serviceLog() {
  static LineWriter w(STDERR_FILENO);
  return w;
}

LineWriter& requestLog() {
  static LineWriter w(STDOUT_FILENO);
  return w;
}

void fatal(std::string_view message) {
  serviceLog().print(message);
  // Straight out, like a process that dies: no destructors racing the threads still running.
  _exit(1);
}

}  // namespace velmor::log
