// Running coroutines from plain test code: a background io_context and a blocking wait.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <source_location>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velmor::testing {

class BackgroundIo {
 public:
  explicit BackgroundIo(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BackgroundIo() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Two threads for the whole test process, never stopped or destroyed. Pools live on it: a pool
  // dropped at the end of a test may still have work queued here (a returned connection, the
  // outcome of a connection attempt), which finds the pool gone.
  static BackgroundIo& shared() {
    static BackgroundIo* io = new BackgroundIo(2);
    return *io;
  }

  // Runs the coroutine on the io_context and waits for its value, at most `limit`: then it
  // throws WaitTimedOut naming `what`, which fails the test (the coroutine is left running).
  template <class T>
  T run(boost::asio::awaitable<T> a, std::string_view what = "a coroutine on the test io_context",
        std::chrono::nanoseconds limit = kLongWait,
        std::source_location where = std::source_location::current()) {
    auto done = boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
    return awaitFuture(done, what, limit, where);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor::testing
