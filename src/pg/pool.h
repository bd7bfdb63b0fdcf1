// The process-wide PostgreSQL connection pool: a bounded set of libpq connections lent to one
// borrower at a time, opened on demand and in the background, checked, aged and reaped.
#pragma once

#include "pg/connection.h"
#include "pg/settings.h"
#include "util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace velmor::pg {

class Pool;

// A borrowed connection; goes back to the pool when released or destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { release(); }

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // The settings of the pool the connection came from.
  const ConnSettings& settings() const;
  void release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolStats {
  int total = 0;  // open, being opened and lent out
  int idle = 0;
  int opening = 0;
  int waiting = 0;  // borrowers waiting for a connection
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens no connection and waits for nothing: the minimum connections are opened in the
  // background on `executor`, where all connection I/O runs.
  static Result<std::shared_ptr<Pool>> create(ConnSettings settings,
                                              boost::asio::any_io_executor executor);
  ~Pool();

  // Lends a connection: the idle one returned most recently (pinged first when it has been idle
  // for more than a second), else a new one while fewer than the maximum exist, else the next one
  // returned, waiting as long as that takes. Fails when opening a new connection fails and once
  // the pool is closed.
  boost::asio::awaitable<Result<Lease>> acquire();

  // Ends the pool's work: the idle connections are closed now, each with a Terminate message so
  // that the server sees a clean disconnect; a lent one is closed when it comes back and one still
  // being opened when it arrives; the health check stops and nothing is opened any more, so
  // borrowing fails from then on, also for a borrower whose connection was being pinged or
  // opened. Returns once the idle ones and those under way are closed and every thread the pool
  // started has ended (a connection attempt may take up to connect_timeout per host). Not for the
  // pool's own threads.
  void close();

  const ConnSettings& settings() const { return *settings_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  PoolStats stats() const;

 private:
  friend class Lease;
  struct Waiter;
  struct Batch;
  using Clock = std::chrono::steady_clock;

  Pool(ConnSettings settings, boost::asio::any_io_executor executor);
  void start();
  void release(std::unique_ptr<Connection> conn);  // any thread
  void reclaim(std::unique_ptr<Connection> conn);  // on the strand
  boost::asio::awaitable<Result<Lease>> acquireOnStrand(std::shared_ptr<Pool> self);
  template <class Done>
  void startOpener(Done done);
  void joinOpener(std::uint64_t id);
  void joinOpeners();
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> openOne();
  void openInBackground(int count);
  void healthCheck();
  void closeOnStrand();
  void scheduleHealthCheck();
  void closeOne(std::unique_ptr<Connection> conn);
  void wakeOneWaiter();
  Result<std::unique_ptr<Connection>> adopt(PGconn* raw);
  void publishStats();

  std::shared_ptr<const ConnSettings> settings_;
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer healthTimer_;

  // Owned by the strand.
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned at the back
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int total_ = 0;
  int opening_ = 0;
  bool closed_ = false;
  std::mt19937_64 rng_{std::random_device{}()};

  std::atomic<int> statTotal_{0}, statIdle_{0}, statOpening_{0}, statWaiting_{0};

  // The threads running libpq's blocking connect, by number. Started on the strand; each is joined
  // on the strand once its outcome is in, the rest at close() and in the destructor.
  std::mutex openersMutex_;
  std::map<std::uint64_t, std::thread> openers_;
  std::uint64_t nextOpener_ = 0;
};

}  // namespace velmor::pg

namespace velmor {
// The process-wide pool, created once at start before the listener opens and never replaced.
extern std::shared_ptr<pg::Pool> dbPool;
}  // namespace velmor
