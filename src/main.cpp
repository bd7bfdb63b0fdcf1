// The service's start-up: configuration, the database pool, the router and the listener, in that
// order. Every failure here is one line in the service log and exit status 1. Then the orderly stop
// on SIGTERM or SIGINT.
#include "config/sanitize.h"
#include "http/duration_text.h"
#include "http/health.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "matching/find.h"
#include "matching/nearby_index_check.h"
#include "matching/search_mode.h"
#include "memory/follower.h"
#include "metrics/service.h"
#include "ops/address.h"
#include "ops/listener.h"
#include "ops/readiness.h"
#include "pg/pool.h"
#include "pg/settings.h"
#include "util/stop_signals.h"
#include "util/detached.h"
#include "util/task_failure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace velmor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPort = "5000";
// Host and password are the deployment's: PGHOST, PGPASSWORD, the password or service file.
constexpr const char* kDefaultDatabaseURL = "postgresql://velmor_admin@:5432/velmor?schema=public";

// Threads that run database I/O and row handling, apart from the HTTP I/O threads so that a long
// search never delays a health probe. One thread keeps up with the database on a small machine
// (the server spends about four times the client's CPU per row); more threads in one event loop
// would mostly wake each other. A handler that throws is one line in the service log, and the
// thread goes on with the rest.
class DatabaseThreads {
 public:
  explicit DatabaseThreads(int n) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~DatabaseThreads() { stop(); }
  DatabaseThreads(const DatabaseThreads&) = delete;
  DatabaseThreads& operator=(const DatabaseThreads&) = delete;
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops the event loop, whatever it still holds (an abandoned request's query), and joins the
  // threads.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        reportTaskFailure("Database thread task", std::current_exception());
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Many idle clients each hold a descriptor; take what the hard limit allows.
void raiseOpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// How long the requests in progress may take to finish once a stop signal has come.
constexpr auto kShutdownGrace = 25s;

std::string requestCount(int n) { return std::to_string(n) + (n == 1 ? " request" : " requests"); }

// The orderly stop after SIGTERM or SIGINT: no new connections, the requests in progress finish,
// the database connections close. Exit status 0 when every request in progress got its reply, 1
// when some were still running at the end of the grace and were abandoned.
[[noreturn]] void shutDown(http::Server& server, DatabaseThreads& databaseThreads,
                           const std::function<void()>& stopOperations, int signo) {
  int inProgress = server.beginShutdown();
  log::info(std::string("Received ") + stopSignalName(signo) +
            ", shutting down: " + requestCount(inProgress) + " in progress");
  int abandoned = server.finishShutdown(kShutdownGrace);
  dbPool->close();
  databaseThreads.stop();
  stopOperations();
  if (abandoned == 0) {
    log::info("Shutdown complete: database connections closed");
  } else {
    log::info("Shutdown timed out after " + http::durationText(kShutdownGrace) + ": " +
              requestCount(abandoned) + " abandoned, idle database connections closed");
  }
  // The HTTP and database threads and the pool's connection attempts are joined by now; straight
  // out all the same, so that no destructor meets an abandoned request's coroutine frame or
  // connection.
  _exit(abandoned == 0 ? 0 : 1);
}

}  // namespace

int main() {
  // A client or a log reader that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  // Checked before anything starts, so that a wrong value is the only line written.
  auto searchMode = matching::parseSearchMode(std::getenv(matching::kSearchModeVariable));
  if (!searchMode) log::fatal(searchMode.error());
  matching::setSearchMode(*searchMode);
  auto opsAddress = ops::parseAddress(std::getenv(ops::kOpsAddressVariable));
  if (!opsAddress) log::fatal(opsAddress.error());
  pg::dropEmptyPgEnv();
  // The memory mode's replication connection: its own URL when given (a role with the
  // REPLICATION attribute, which the searching role should not carry).
  std::optional<pg::ConnSettings> replicationSettings;
  if (*searchMode == matching::SearchMode::kMemory) {
    std::string url = envOrEmpty(memory::kReplicationUrlVariable);
    if (!url.empty()) {
      auto parsed = pg::parseConnString(config::sanitizePgURL(url));
      if (!parsed) {
        log::fatal(std::string("Unable to parse ") + memory::kReplicationUrlVariable + ": " +
                   parsed.error());
      }
      replicationSettings = std::move(parsed.value());
    }
  }

  log::info("Starting Velmor Zarn Core high-performance service...");
  std::string dbURL = envOrEmpty("DATABASE_URL");
  if (dbURL.empty()) dbURL = kDefaultDatabaseURL;
  dbURL = config::sanitizePgURL(dbURL);
  auto config = pg::parseConnString(dbURL);
  if (!config) log::fatal("Unable to parse DATABASE_URL: " + config.error());
  config->pool.maxConns = 30;
  config->pool.minConns = 5;
  config->pool.maxConnIdleTime = 15min;
  // The readiness probe keeps a connection of its own, beside the pool's.
  std::optional<pg::ConnSettings> probeSettings;
  if (*opsAddress) probeSettings = *config;
  if (*searchMode == matching::SearchMode::kMemory && !replicationSettings) {
    replicationSettings = *config;
  }

  // A memory search is CPU work that holds no connection: in that mode every core may run one.
  DatabaseThreads databaseThreads(*searchMode == matching::SearchMode::kMemory
                                      ? cores
                                      : std::max(1, cores / 4));
  auto pool = pg::Pool::create(std::move(config.value()), databaseThreads.executor());
  if (!pool) log::fatal("Unable to connect to database: " + pool.error());
  dbPool = pool.value();
  log::info("Successfully connected to PostgreSQL (PostGIS) Database!");
  if (*searchMode != matching::SearchMode::kFull) {
    boost::asio::co_spawn(dbPool->executor(), matching::checkNearbyIndex(dbPool),
                          util::logFailure("Nearby search: index check"));
  }
  // The memory mode builds its copy in the background; searches go the nearby way until then.
  std::unique_ptr<memory::Follower> follower;
  if (replicationSettings) {
    follower = std::make_unique<memory::Follower>(
        memory::FollowerOptions{.settings = std::move(*replicationSettings)});
    matching::setMemorySearch([f = follower.get()](const matching::Trip& trip, int64_t threshold,
                                                   matching::MatchCollector& out) {
      return f->search(trip, threshold, out);
    });
    follower->start();
  }

  http::Router router = http::newRouter(http::stdoutIsCharDevice());
  router.handle("GET", "/health", http::healthHandler);
  router.handle("GET", "/matching/find", matching::findMatchesHandler);

  log::info(std::string("Zarn service running on port ") + kPort);
  raiseOpenFileLimit();
  // Half the cores answer HTTP; the rest are left to the database work and the database itself
  // (measured on two cores: one I/O thread serves more than two that take turns on one core).
  http::Server server(router.build(), std::max(1, cores / 2));
  auto bound = server.listen(static_cast<uint16_t>(std::atoi(kPort)));
  if (!bound) log::fatal("Error starting server: " + bound.error());
  std::atomic<int> stopSignal{0};
  StopSignals signals([&](int signo) {
    stopSignal = signo;
    server.interrupt();
  });
  // Metrics and readiness on an address of their own, only when asked for.
  std::unique_ptr<ops::Readiness> readiness;
  std::unique_ptr<ops::Listener> opsListener;
  if (*opsAddress) {
    if (follower) {
      metrics::setMemoryGauges([f = follower.get()] {
        return metrics::MemoryGauges{f->current(), f->stats().rides, f->lagSeconds()};
      });
    }
    metrics::setPoolGauges([pool = dbPool] {
      pg::PoolStats s = pool->stats();
      // The figures are read one by one while the pool may change: never below zero.
      return metrics::PoolGauges{s.idle, std::max(0, s.total - s.idle - s.opening), s.opening,
                                 pool->settings().pool.maxConns, s.waiting};
    });
    readiness = std::make_unique<ops::Readiness>(std::move(*probeSettings));
    opsListener =
        std::make_unique<ops::Listener>([r = readiness.get()] { return r->notReadyReason(); });
    if (auto opsBound = opsListener->listen(**opsAddress); !opsBound) {
      log::fatal("Error starting operations listener: " + opsBound.error());
    }
    opsListener->start();
  }
  if (auto failure = server.serve()) log::fatal("Error starting server: " + *failure);
  // The operations listener answers until the database connections are closed.
  shutDown(server, databaseThreads, [&] {
    opsListener.reset();
    readiness.reset();
    if (follower) follower->stop();
  }, stopSignal);
}
