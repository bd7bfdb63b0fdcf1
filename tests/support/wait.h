// Bounded waits for the test suites. Every wait has a deadline of its own and, when it passes,
// fails the test naming what it waited for, rather than hanging until ctest kills the suite and
// says nothing about where.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace velmor::testing {

using WaitClock = std::chrono::steady_clock;

// For waits on something that should happen but has no deadline of its own to test: generous
// enough for a slow single-CPU machine under ThreadSanitizer.
inline constexpr std::chrono::seconds kLongWait{60};

// Thrown by a wait that cannot return without the value it waited for; gtest reports it as the
// test's failure, with the message.
class WaitTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
inline std::string gaveUp(std::chrono::nanoseconds limit, std::string_view what,
                          const std::source_location& where) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": gave up after " +
         std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s waiting for " +
         std::string(what);
}
}  // namespace detail

// Checks `done` until it holds or `limit` passes (checking once more at the end); whether it
// held. Silent: for callers that say themselves what failed, or expect that it may not happen.
template <class Pred>
bool pollUntil(std::chrono::nanoseconds limit, Pred&& done,
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = WaitClock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (WaitClock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// As pollUntil, but running out of time fails the test, naming `what` was awaited.
template <class Pred>
bool waitUntil(std::chrono::nanoseconds limit, Pred&& done, std::string_view what,
               std::source_location where = std::source_location::current()) {
  if (pollUntil(limit, done)) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << detail::gaveUp(limit, what, where);
  return false;
}

// A condition-variable wait with a deadline: false, and the test failed naming `what`, when
// `done` still does not hold after `limit`.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds limit, Pred&& done, std::string_view what,
               std::source_location where = std::source_location::current()) {
  if (cv.wait_for(lock, limit, done)) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << detail::gaveUp(limit, what, where);
  return false;
}

// The value of `f` once it is ready; throws WaitTimedOut naming `what` when it is not within
// `limit`. For futures that do not block when destroyed (those of asio::use_future, promises).
template <class T>
T awaitFuture(std::future<T>& f, std::string_view what, std::chrono::nanoseconds limit = kLongWait,
              std::source_location where = std::source_location::current()) {
  if (f.wait_for(limit) != std::future_status::ready) {
    throw WaitTimedOut(detail::gaveUp(limit, what, where));
  }
  return f.get();
}

}  // namespace velmor::testing
