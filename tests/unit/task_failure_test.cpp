// A background task that throws leaves one whole line in the service log, whatever it threw.
#include "util/task_failure.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

namespace velmor {
namespace {

// What the calls write to standard error (the service log) while `fn` runs.
template <class Fn>
std::string serviceLogOf(Fn fn) {
  std::FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

TEST(TaskFailureTest, OneServiceLogLineNamingTheTaskAndWhatItThrew) {
  const struct {
    std::exception_ptr thrown;
    std::string line;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom\nsecond line")),
       "Database pool health check failed: boom second line"},
      {std::make_exception_ptr(std::bad_alloc()),
       "Database pool health check failed: std::bad_alloc"},
      {std::make_exception_ptr(42), "Database pool health check failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string log =
        serviceLogOf([&] { reportTaskFailure("Database pool health check", c.thrown); });
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.line + "\n")))
        << log;
  }
}

}  // namespace
}  // namespace velmor
