// The suites' bounded waits: they end at their deadline and say what they waited for, so that a
// hang shows as a named failure instead of ctest's timeout.
#include "support/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/async.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndFailsNamingItWhenItNeverDoes) {
  std::atomic<bool> flag{false};
  // The 50 ms delay makes it likely that the wait starts while the flag is still false, so it has
  // to notice the change.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  EXPECT_TRUE(waitUntil(
      kLongWait, [&] { return flag.load(); }, "the flag"));
  // EXPECT_TRUE above doesn't return on failure, so this join is still reached; destroying a
  // joinable std::thread would call std::terminate.
  setter.join();

  // Starts true so that the check for false below proves the wait's own result was assigned.
  bool held = true;
  // Catches the failure that the wait records and requires exactly one, nonfatal, containing this
  // text.
  EXPECT_NONFATAL_FAILURE(held = waitUntil(
                              100ms, [] { return false; }, "the moon to rise"),
                          "s waiting for the moon to rise");
  EXPECT_FALSE(held);

  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the 100 ms deadline can end this
  // wait.
  EXPECT_NONFATAL_FAILURE(held = waitUntil(
                              cv, lock, 100ms, [] { return false; }, "a signal"),
                          "waiting for a signal");
  EXPECT_FALSE(held);
}

TEST(WaitUntil, PollUntilIsSilent) {
  auto start = WaitClock::now();
  // No failure is expected here, so one recorded by pollUntil would fail this test.
  EXPECT_FALSE(pollUntil(100ms, [] { return false; }));
  EXPECT_GE(WaitClock::now() - start, 100ms);
}

TEST(AwaitFuture, ThrowsNamingWhatItWaitedFor) {
  // Must outlive the wait: destroying an unfulfilled promise makes its future ready with a
  // broken_promise error.
  std::promise<int> never;
  auto f = never.get_future();
  try {
    awaitFuture(f, "an answer that never comes", 100ms);
    ADD_FAILURE() << "returned without a value";
  } catch (const WaitTimedOut& e) {
    EXPECT_NE(std::string(e.what()).find("waiting for an answer that never comes"),
              std::string::npos)
        << e.what();
  }
  std::promise<int> kept;
  auto g = kept.get_future();
  kept.set_value(7);
  EXPECT_EQ(awaitFuture(g, "a kept promise"), 7);
}

// A coroutine that never finishes no longer holds the test until ctest's timeout.
TEST(BackgroundIoRun, GivesUpOnACoroutineThatNeverFinishes) {
  BackgroundIo io(1);
  auto forever = []() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return 1;
  };
  EXPECT_THROW(io.run(forever(), "a timer of an hour", 100ms), WaitTimedOut);
  auto quick = []() -> boost::asio::awaitable<int> { co_return 2; };
  // Reuses the same io, so a run that timed out must not stop a later one from finishing.
  EXPECT_EQ(io.run(quick()), 2);
}

}  // namespace
}  // namespace velmor::testing
