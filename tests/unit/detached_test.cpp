// The completion handlers for detached coroutines: a coroutine that ends by an exception leaves
// one service log line, and the fatal kind ends the process with status 1.
#include "util/detached.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velmor::util {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> failWith(const char* text) {
  throw std::runtime_error(text);
  co_return;
}

asio::awaitable<void> throwNonStandard() {
  throw 42;
  co_return;
}

asio::awaitable<int> finishWith(int value) { co_return value; }

// Runs the coroutines to completion on a context of their own, each with the given handler, then
// writes "done" to standard error and exits with status 0: what reaches standard error before
// "done" is what the handlers wrote.
template <class Handler, class... Awaitables>
[[noreturn]] void runThenExit(Handler handler, Awaitables... coroutines) {
  {
    asio::io_context io;
    (asio::co_spawn(io, std::move(coroutines), handler), ...);
    io.run();
  }
  std::fputs("done\n", stderr);
  std::exit(0);
}

// The service log's date and time prefix, as a POSIX extended regular expression.
constexpr const char* kDate = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(DetachedFailureTest, LogsOneLinePerFailureAndNothingForACoroutineThatReturned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThenExit(logFailure("cache refresh"), failWith("disk gone"), finishWith(7),
                          throwNonStandard()),
              testing::ExitedWithCode(0),
              std::string("^") + kDate + "cache refresh failed: disk gone\n" + kDate +
                  "cache refresh failed: unknown exception\ndone\n$");
}

TEST(DetachedFailureTest, FatalKindLogsAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThenExit(exitOnFailure("http: accept loop"), failWith("no more sockets")),
              testing::ExitedWithCode(1),
              std::string("^") + kDate + "http: accept loop failed: no more sockets\n$");
}

TEST(DetachedFailureTest, FatalKindIsQuietForACoroutineThatReturned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThenExit(exitOnFailure("http: accept loop"), finishWith(1)),
              testing::ExitedWithCode(0), "^done\n$");
}

}  // namespace
}  // namespace velmor::util
