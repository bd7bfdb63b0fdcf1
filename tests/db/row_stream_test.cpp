// Statements through the service's own protocol path against the real test cluster: a serial
// statement starts no parallel worker where every other statement would get one.
#include "pg/pool.h"
#include "pg/query.h"
#include "pg/settings.h"
#include "support/async.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace velmor::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BackgroundIo;

// Runs the statement to its end and returns "N rows" or the failure.
asio::awaitable<std::string> runToEnd(std::shared_ptr<Pool> pool, Statement statement) {
  auto lease = co_await pool->acquire();
  if (!lease) co_return "acquire failed: " + lease.error();
  auto rows = co_await RowStream::start(std::move(*lease), statement, {});
  if (!rows) co_return rows.error();
  int n = 0;
  for (;;) {
    switch (rows->poll()) {
      case RowStream::Poll::kWait:
        co_await rows->receive();
        break;
      case RowStream::Poll::kRow:
        ++n;
        break;
      case RowStream::Poll::kEnd:
        co_return std::to_string(n) + " rows";
      case RowStream::Poll::kFailed:
        co_return rows->failure();
    }
  }
}

// The most parallel workers seen at once, serving the connections named `appName`, while the
// statement ran: it sleeps, so that the workers stay long enough to be seen.
int peakWorkers(bool serial) {
  const std::string appName = serial ? "rows_serial" : "rows_parallel";
  std::string url = testing::adminUrl();
  url += (url.find('?') == std::string::npos ? "?" : "&");
  // force_parallel_mode gives every parallel-safe statement a worker; pg_sleep is one.
  url += "application_name=" + appName + "&force_parallel_mode=on&pool_min_conns=0";
  auto settings = parseConnString(url);
  EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
  auto pool = Pool::create(std::move(settings.value()), BackgroundIo::shared().executor());
  EXPECT_TRUE(pool.ok());
  const Statement statement{serial ? "rows_serial_probe" : "rows_parallel_probe",
                            "SELECT pg_sleep(0.6)", serial};

  auto result = asio::co_spawn(BackgroundIo::shared().executor(), runToEnd(*pool, statement),
                               asio::use_future);
  auto admin = testing::connectAdmin();
  int peak = 0;
  const auto deadline = testing::WaitClock::now() + testing::kLongWait;
  while (result.wait_for(10ms) != std::future_status::ready &&
         testing::WaitClock::now() < deadline) {
    peak = std::max(
        peak, std::atoi(testing::queryValue(admin.get(),
                                            "SELECT count(*) FROM pg_stat_activity w JOIN "
                                            "pg_stat_activity l ON w.leader_pid = l.pid WHERE "
                                            "w.backend_type = 'parallel worker' AND "
                                            "l.application_name = '" +
                                                appName + "'")
                            .c_str()));
  }
  EXPECT_EQ(testing::awaitFuture(result, "the sleeping statement to end (sampled for 60 s)", 0s),
            "1 rows");
  return peak;
}

TEST(RowStreamTest, SerialStatementStartsNoParallelWorker) {
  EXPECT_GE(peakWorkers(false), 1) << "the cluster gave the statement no worker to begin with";
  EXPECT_EQ(peakWorkers(true), 0);
}

}  // namespace
}  // namespace velmor::pg
