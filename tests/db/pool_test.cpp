// The connection pool against the real test cluster: sizes, borrowing order, background opening,
// reaping, lifetimes, server-side settings and surviving a database restart.
#include "pg/pool.h"
#include "pg/settings.h"
#include "support/async.h"
#include "support/holding_proxy.h"
#include "support/rides.h"
#include "support/test_env.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

namespace velmor::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BackgroundIo;
using testing::serverConnections;

// A connection string to the test cluster with a distinct application_name, so that the test can
// count its own connections on the server.
std::string urlWith(const std::string& appName, const std::string& extra = "") {
  std::string url = testing::adminUrl();
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + "application_name=" + appName + (extra.empty() ? "" : "&" + extra);
}

// How long a pool may take to reach a state it should reach by itself: not what these tests
// measure, so generous.
constexpr auto kSettle = 30s;

template <class Pred>
bool eventually(Pred pred) {
  return testing::pollUntil(kSettle, pred, 20ms);
}

std::shared_ptr<Pool> makePool(BackgroundIo& io, const std::string& url,
                               void (*tune)(PoolSettings&) = nullptr) {
  auto settings = parseConnString(url);
  EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
  if (tune != nullptr) tune(settings->pool);
  auto pool = Pool::create(std::move(settings.value()), io.executor());
  EXPECT_TRUE(pool.ok());
  return pool.value();
}

// Runs one statement on a borrowed connection and returns the first value (or the error text).
asio::awaitable<std::string> queryOnLease(Lease& lease, std::string sql) {
  PGconn* c = lease->raw();
  if (!PQsendQuery(c, sql.c_str())) co_return "send failed";
  co_await lease->flush();
  std::string value;
  for (;;) {
    auto r = co_await lease->nextResult();
    if (!r) co_return r.error();
    if (!*r) break;
    if (PQresultStatus(r->get()) == PGRES_TUPLES_OK && PQntuples(r->get()) > 0) {
      value = PQgetvalue(r->get(), 0, 0);
    } else if (PQresultStatus(r->get()) != PGRES_TUPLES_OK &&
               PQresultStatus(r->get()) != PGRES_COMMAND_OK) {
      value = describeFailure(r->get(), c);
    }
  }
  co_return value;
}

asio::awaitable<std::string> borrowAndQuery(std::shared_ptr<Pool> pool, std::string sql) {
  auto lease = co_await pool->acquire();
  if (!lease) co_return "acquire failed: " + lease.error();
  co_return co_await queryOnLease(*lease, sql);
}

TEST(PoolTest, OpensMinimumConnectionsInBackgroundWithoutAnyRequest) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_min"), [](PoolSettings& p) {
    p.minConns = 5;
    p.maxConns = 30;
  });
  // The server lists a backend a moment before the pool has taken the finished connection in.
  EXPECT_TRUE(eventually([&] {
    return serverConnections("pool_min") == 5 && pool->stats().idle == 5;
  })) << serverConnections("pool_min")
      << " on the server, " << pool->stats().idle << " idle";
  EXPECT_EQ(pool->stats().total, 5);
  EXPECT_EQ(serverConnections("pool_min"), 5);
}

TEST(PoolTest, CreationNeverWaitsForAnUnreachableDatabase) {
  BackgroundIo& io = BackgroundIo::shared();
  auto started = std::chrono::steady_clock::now();
  auto pool = makePool(io, "postgresql://velmor:secret@127.0.0.1:1/velmor",
                       [](PoolSettings& p) { p.minConns = 5; });
  // Waiting would mean the attempts' time; a slow machine still creates a pool well within this.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::string got =
      io.run(borrowAndQuery(pool, "SELECT 1"), "a borrower of an unreachable database");
  EXPECT_NE(got.find("acquire failed: "), std::string::npos) << got;
  EXPECT_NE(got.find("127.0.0.1"), std::string::npos) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  EXPECT_TRUE(eventually([&] { return pool->stats().total == 0; }));
}

TEST(PoolTest, SixtyBorrowersNeverExceedThirtyConnectionsAndAllFinish) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_sixty"), [](PoolSettings& p) {
    p.minConns = 5;
    p.maxConns = 30;
  });
  // Shared with the borrowers, which outlive the test should one of them never finish.
  struct Counts {
    std::atomic<int> inUse{0}, peak{0}, finished{0};
  };
  auto counts = std::make_shared<Counts>();
  std::atomic<int> serverPeak{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      serverPeak = std::max(serverPeak.load(), serverConnections("pool_sixty"));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 60; ++i) {
    results.push_back(asio::co_spawn(
        io.executor(),
        [counts, pool]() -> asio::awaitable<std::string> {
          auto lease = co_await pool->acquire();
          if (!lease) co_return lease.error();
          int now = ++counts->inUse;
          int seen = counts->peak.load();
          while (now > seen && !counts->peak.compare_exchange_weak(seen, now)) {
          }
          std::string v = co_await queryOnLease(*lease, "SELECT pg_sleep(0.1)::text || 'ok'");
          --counts->inUse;
          ++counts->finished;
          co_return v;
        },
        asio::use_future));
  }
  for (auto& r : results) EXPECT_EQ(testing::awaitFuture(r, "one of sixty borrowers"), "ok");
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(counts->finished, 60);
  EXPECT_LE(counts->peak, 30);
  EXPECT_GE(counts->peak, 2);
  EXPECT_LE(serverPeak, 30);
  EXPECT_LE(pool->stats().total, 30);
}

TEST(PoolTest, LendsTheMostRecentlyReturnedIdleConnectionFirst) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_lifo"));
  auto pids = io.run([](std::shared_ptr<Pool> pool) -> asio::awaitable<std::vector<std::string>> {
    auto a = co_await pool->acquire();
    auto b = co_await pool->acquire();
    std::string pidA = co_await queryOnLease(*a, "SELECT pg_backend_pid()");
    std::string pidB = co_await queryOnLease(*b, "SELECT pg_backend_pid()");
    a->release();
    b->release();  // returned last
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    auto c = co_await pool->acquire();
    std::string pidC = co_await queryOnLease(*c, "SELECT pg_backend_pid()");
    co_return std::vector<std::string>{pidA, pidB, pidC};
  }(pool));
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(pids[2], pids[1]);
}

TEST(PoolTest, ApplicationNameAndUnknownKeysReachTheServer) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_params", "statement_timeout=12345&search_path=a_schema"));
  EXPECT_EQ(io.run(borrowAndQuery(pool, "SHOW statement_timeout")), "12345ms");
  EXPECT_EQ(io.run(borrowAndQuery(pool, "SHOW search_path")), "a_schema");
  EXPECT_EQ(io.run(borrowAndQuery(pool, "SHOW application_name")), "pool_params");
}

TEST(PoolTest, ClosesIdleConnectionsAboveTheMinimumAfterTheIdleTime) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_idle"), [](PoolSettings& p) {
    p.minConns = 2;
    p.maxConns = 10;
    p.maxConnIdleTime = 300ms;
    p.healthCheckPeriod = 100ms;
  });
  // Six borrowed at once, then all returned. Counted while they are out: once back, the idle time
  // may already have passed on a slow machine.
  int out = io.run(
      [](std::shared_ptr<Pool> pool) -> asio::awaitable<int> {
        std::vector<Lease> leases;
        for (int i = 0; i < 6; ++i) leases.push_back(std::move((co_await pool->acquire()).value()));
        co_return pool->stats().total;
      }(pool),
      "six leases at once");
  EXPECT_EQ(out, 6);
  EXPECT_TRUE(eventually([] { return serverConnections("pool_idle") == 2; }))
      << serverConnections("pool_idle");
  EXPECT_EQ(pool->stats().total, 2);
}

TEST(PoolTest, RetiresConnectionsAtTheEndOfTheirLifetime) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_life"), [](PoolSettings& p) {
    p.maxConnLifetime = 300ms;
    p.healthCheckPeriod = 100ms;
  });
  std::string first = io.run(borrowAndQuery(pool, "SELECT pg_backend_pid()"));
  std::this_thread::sleep_for(600ms);
  std::string second = io.run(borrowAndQuery(pool, "SELECT pg_backend_pid()"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([] { return serverConnections("pool_life") <= 1; }));
}

TEST(PoolTest, PingsAnIdleConnectionAndReplacesOneTheServerDropped) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_ping"));
  std::string pid = io.run(borrowAndQuery(pool, "SELECT pg_backend_pid()"));
  auto admin = testing::connectAdmin();
  testing::execSql(admin.get(), "SELECT pg_terminate_backend(" + pid + ")");
  std::this_thread::sleep_for(1200ms);  // idle for more than a second: pinged before it is lent
  std::string again = io.run(borrowAndQuery(pool, "SELECT pg_backend_pid()"));
  EXPECT_NE(again, pid);
  EXPECT_NE(again.find_first_not_of("0123456789"), 0u) << again;
  EXPECT_EQ(pool->stats().total, 1);
}

TEST(PoolTest, ClosesAConnectionReturnedBusyOrInsideATransaction) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_busy"));
  io.run([](std::shared_ptr<Pool> pool) -> asio::awaitable<int> {
    auto busy = co_await pool->acquire();
    PQsendQuery((*busy)->raw(), "SELECT pg_sleep(0.05)");
    co_await (*busy)->flush();
    auto tx = co_await pool->acquire();
    co_await queryOnLease(*tx, "BEGIN");
    co_return 0;  // both returned here, one busy, one inside a transaction
  }(pool));
  EXPECT_TRUE(eventually([&] { return pool->stats().total == 0; })) << pool->stats().total;
  EXPECT_TRUE(eventually([] { return serverConnections("pool_busy") == 0; }));
  EXPECT_EQ(io.run(borrowAndQuery(pool, "SELECT 'fresh'")), "fresh");
}

TEST(PoolTest, BorrowerWaitsWithoutLimitWhenEveryConnectionIsOut) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_wait"), [](PoolSettings& p) { p.maxConns = 1; });
  // The holder keeps its connection until the test lets go, however slow the machine.
  auto letGo = std::make_shared<std::atomic<bool>>(false);
  auto holder = asio::co_spawn(
      io.executor(),
      [pool, letGo]() -> asio::awaitable<std::string> {
        auto lease = co_await pool->acquire();
        if (!lease) co_return "acquire failed: " + lease.error();
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!*letGo) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return co_await queryOnLease(*lease, "SELECT 'first'");
      },
      asio::use_future);
  EXPECT_TRUE(eventually([&] { return pool->stats().total == 1 && pool->stats().idle == 0; }));
  auto waiter =
      asio::co_spawn(io.executor(), borrowAndQuery(pool, "SELECT 'second'"), asio::use_future);
  EXPECT_TRUE(eventually([&] { return pool->stats().waiting == 1; }))
      << pool->stats().waiting << " waiting";
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pool->stats().waiting, 1);
  *letGo = true;
  EXPECT_EQ(testing::awaitFuture(holder, "the holder's query"), "first");
  EXPECT_EQ(testing::awaitFuture(waiter, "the waiting borrower's query"), "second");
}

// Closing, on a database of its own so that its session statistics belong to this test alone.
class PoolCloseTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> makePool(int minConns) {
    auto settings = parseConnString(testing::pgUrl(testing::clusterPort(), db_.name(), appName_));
    EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
    settings->pool.minConns = minConns;
    settings->pool.maxConns = 10;
    // Often enough that a check after the close would show within the test.
    settings->pool.healthCheckPeriod = 50ms;
    auto pool = Pool::create(std::move(settings.value()), BackgroundIo::shared().executor());
    EXPECT_TRUE(pool.ok());
    return pool.value();
  }
  int onServer() const { return serverConnections(appName_); }
  // Every connection the pool opened ended with its Terminate message.
  void expectCleanEnds() {
    EXPECT_TRUE(eventually([&] { return onServer() == 0; })) << onServer();
    EXPECT_EQ(testing::abandonedSessions(db_.name()), 0);
  }

  testing::SeededDatabase db_{"pool_close"};
  std::string appName_ = testing::uniqueName("pool_close");
};

TEST_F(PoolCloseTest, ClosesIdleConnectionsAtOnceAndALeaseWhenItComesBack) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(3);
  ASSERT_TRUE(eventually([&] { return onServer() == 3 && pool->stats().idle == 3; }));
  auto lease = io.run([](std::shared_ptr<Pool> pool) -> asio::awaitable<Result<Lease>> {
    co_return co_await pool->acquire();
  }(pool));
  ASSERT_TRUE(lease.ok());

  pool->close();
  EXPECT_EQ(pool->stats().total, 1);
  EXPECT_EQ(pool->stats().idle, 0);
  EXPECT_TRUE(eventually([&] { return onServer() == 1; })) << onServer();
  std::string refused = io.run(borrowAndQuery(pool, "SELECT 1"));
  EXPECT_EQ(refused, "acquire failed: connection pool closed");
  // Several health-check periods: none of them refills the pool to its minimum.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(onServer(), 1);
  EXPECT_EQ(pool->stats().total, 1);

  lease.value().release();
  EXPECT_TRUE(eventually([&] { return pool->stats().total == 0; }));
  expectCleanEnds();
}

TEST_F(PoolCloseTest, ConnectionsStillBeingOpenedAreClosedWhenTheyArrive) {
  auto pool = makePool(5);
  pool->close();  // the five background connections are under way
  EXPECT_TRUE(eventually([&] { return pool->stats().total == 0; })) << pool->stats().total;
  expectCleanEnds();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(onServer(), 0);
  EXPECT_EQ(pool->stats().total, 0);
}

// The threads of this process, the test's own included.
int processThreads() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// A pool on the cluster through a relay the test holds, so that the database answers exactly when
// the test lets it.
class PoolBehindAHeldDatabase : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> makePool(int minConns) {
    auto settings = parseConnString(testing::pgUrl(proxy_.port(), "postgres", appName_));
    EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
    settings->pool.minConns = minConns;
    auto pool = Pool::create(std::move(settings.value()), io_.executor());
    EXPECT_TRUE(pool.ok());
    return pool.value();
  }
  // Lets the database answer again after `delay`, from a thread of its own, while the test's
  // thread is blocked in a call that waits for that answer.
  std::thread releaseAfter(std::chrono::milliseconds delay) {
    return std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      proxy_.release();
    });
  }
  int onServer() const { return serverConnections(appName_); }

  BackgroundIo& io_ = BackgroundIo::shared();
  testing::HoldingProxy proxy_{testing::clusterPort()};
  std::string appName_ = testing::uniqueName("pool_held");
};

// Whichever way the pool ends -- closed, or its last reference dropped -- the threads that open
// its connections end with it, also those waiting on a database that does not answer.
TEST_F(PoolBehindAHeldDatabase, ConnectionAttemptsUnderWayEndBeforeThePoolDoes) {
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed" : "dropped");
    const int before = processThreads();
    proxy_.hold();
    auto pool = makePool(5);
    ASSERT_TRUE(eventually([&] { return processThreads() == before + 5; }))
        << processThreads() - before << " threads more than before";
    // The start-up handler that started them holds the pool a moment longer.
    ASSERT_TRUE(eventually([&] { return pool.use_count() == 1; }));
    std::thread release = releaseAfter(300ms);
    if (closeFirst) {
      pool->close();
      EXPECT_EQ(processThreads(), before) << "close() returned with connection attempts running";
      EXPECT_EQ(pool->stats().total, 0);
    }
    // Nothing else holds the pool (an attempt holds none), so its end is here.
    pool.reset();
    EXPECT_EQ(processThreads(), before) << "the pool ended with connection attempts running";
    release.join();
    // Connections that arrived after the end were closed as they arrived.
    EXPECT_TRUE(eventually([&] { return onServer() == 0; })) << onServer();
  }
}

// A close that comes while a borrower waits on the database: for the answer to the ping of a
// connection that was idle for over a second, or for a new connection to open. What the borrower
// was waiting for is closed, not lent.
TEST_F(PoolBehindAHeldDatabase, NoConnectionIsLentAfterACloseThatCameWhileTheBorrowerWaited) {
  for (bool pinging : {true, false}) {
    SCOPED_TRACE(pinging ? "ping under way" : "opening under way");
    appName_ = testing::uniqueName("pool_held");
    auto pool = makePool(0);
    if (pinging) {
      ASSERT_EQ(io_.run(borrowAndQuery(pool, "SELECT 'warm'")), "warm");
      std::this_thread::sleep_for(1100ms);  // idle for more than a second: pinged before lent
    }
    proxy_.hold();
    auto borrowed =
        asio::co_spawn(io_.executor(), borrowAndQuery(pool, "SELECT 'lent'"), asio::use_future);
    ASSERT_TRUE(eventually([&] { return pool->stats().idle == 0 && pool->stats().total == 1; }));
    std::this_thread::sleep_for(100ms);  // the ping or the start-up packet is in the relay
    std::thread release = releaseAfter(300ms);
    pool->close();
    release.join();
    EXPECT_EQ(borrowed.get(), "acquire failed: connection pool closed");
    EXPECT_TRUE(eventually([&] { return pool->stats().total == 0; })) << pool->stats().total;
    EXPECT_TRUE(eventually([&] { return onServer() == 0; })) << onServer();
  }
}

// Runs last in this file: stops and starts the shared cluster.
TEST(PoolTest, SurvivesADatabaseRestart) {
  BackgroundIo& io = BackgroundIo::shared();
  auto pool = makePool(io, urlWith("pool_restart"), [](PoolSettings& p) {
    p.minConns = 3;
    p.healthCheckPeriod = 200ms;
  });
  EXPECT_TRUE(eventually([&] { return pool->stats().idle == 3; }));
  testing::clusterCtl("stop");
  std::string during =
      io.run(borrowAndQuery(pool, "SELECT 'up'"), "a borrower while the cluster is down");
  EXPECT_NE(during, "up");
  testing::clusterCtl("start");
  std::this_thread::sleep_for(1100ms);  // idle connections are pinged (and replaced) after a second
  EXPECT_EQ(io.run(borrowAndQuery(pool, "SELECT 'up'")), "up");
  EXPECT_TRUE(eventually([] { return serverConnections("pool_restart") == 3; }));
}

}  // namespace
}  // namespace velmor::pg
