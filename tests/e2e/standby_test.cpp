// The built service in front of a primary and a hot standby that streams from it, both listed in
// DATABASE_URL: target_session_attrs sends the searches to the right server, a standby that stops
// under load and comes back, a failover to the promoted standby, and a switchover in which the
// old primary turns read-only while the promoted standby takes the writes.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/clusters.h"
#include "support/load.h"
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 30;
constexpr int kMinConnections = 5;
// Indexes of the servers in the connection counter.
constexpr int kPrimary = 0;
constexpr int kStandby = 1;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Backends of the service on a server whose last statement was the search.
int searchBackends(const std::string& serverUrl, const std::string& appName) {
  PgConnPtr conn = connectTo(serverUrl);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn.get());
    return -1;
  }
  return std::stoi(
      queryValue(conn.get(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                 appName + "' AND query LIKE '%FROM \"Ride\" r%'"));
}

class PrimaryAndStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(primary_.init(freeLoopbackPort()));
    {
      PgConnPtr conn = connectTo(primary_.url());
      ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
      seedRides(conn.get());
    }
    // The base backup starts after the seeding, so the rides are on the standby from the start.
    ASSERT_TRUE(standby_.initStandby(primary_, freeLoopbackPort()));
  }

  // Both servers in one URL, in the order given.
  std::string serviceUrl(const std::string& attrs, int firstListed, const std::string& appName,
                         const std::string& extra = "") const {
    const int first = firstListed == kPrimary ? primary_.port() : standby_.port();
    const int second = firstListed == kPrimary ? standby_.port() : primary_.port();
    return "postgresql://velmor:velmor-test-pw@127.0.0.1:" + std::to_string(first) +
           ",127.0.0.1:" + std::to_string(second) +
           "/postgres?sslmode=disable&application_name=" + appName +
           "&target_session_attrs=" + attrs + extra;
  }

  std::unique_ptr<ServiceProcess> startService(const std::string& url) {
    auto service = startOwnService(ServiceEnv{{"DATABASE_URL", url}, {"TZ", "UTC"}});
    EXPECT_TRUE(service) << "the service did not start on port 5000";
    return service;
  }

  std::unique_ptr<ConnectionCounter> counter(const std::string& appName) const {
    return std::make_unique<ConnectionCounter>(
        std::vector<std::string>{primary_.url(), standby_.url()}, appName);
  }

  static std::string search() {
    auto r = httpRequest("GET", kNearRidesSearch);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw : "no reply");
    if (!r || r->status != 200) return {};
    EXPECT_TRUE(holdsBothNearRides(r->body)) << r->body;
    return r->body;
  }

  // A switchover: the standby is promoted and takes a new ride, then the old primary stops
  // taking writes. Searches with read-write must leave it.
  void switchoverLeavesTheOldPrimary(const std::string& extra);

  ScratchCluster primary_;
  ScratchCluster standby_;
};

TEST_F(PrimaryAndStandby, SessionAttributesSendSearchesToTheirServer) {
  struct Case {
    const char* attrs;
    int server;  // where the service's connections must be, listed second
  };
  const Case cases[] = {
      {"primary", kPrimary},   {"read-write", kPrimary},     {"standby", kStandby},
      {"read-only", kStandby}, {"prefer-standby", kStandby},
  };
  const std::vector<std::string> urls = {primary_.url(), standby_.url()};
  std::string primaryBody;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    const std::string app = uniqueName("velmor_attrs");
    auto service = startService(serviceUrl(c.attrs, 1 - c.server, app));
    ASSERT_TRUE(service);
    auto connections = counter(app);
    const std::string body = search();
    ASSERT_FALSE(body.empty());
    if (primaryBody.empty()) primaryBody = body;
    EXPECT_EQ(body, primaryBody) << "the standby's answer differs from the primary's";

    const int other = 1 - c.server;
    EXPECT_TRUE(connections->waitFor(
        [&](const ConnectionCounter& k) {
          return k.current(c.server) >= kMinConnections && k.current(other) == 0;
        },
        kLongWait))
        << "primary holds " << connections->current(kPrimary) << ", standby "
        << connections->current(kStandby);
    EXPECT_GE(searchBackends(urls[c.server], app), 1) << "the search did not run there";
    EXPECT_EQ(searchBackends(urls[other], app), 0);
  }
}

TEST_F(PrimaryAndStandby, StandbyStopsUnderLoadAndSearchesComeBackToIt) {
  const std::string app = uniqueName("velmor_standby");
  // Connections that go to the primary while the standby is away stay there until they end: a
  // short lifetime (with a health check that retires the idle ones) brings them back without a
  // failed search, where terminating them on the primary would cost one failed search each.
  auto service = startService(serviceUrl("prefer-standby", kPrimary, app,
                                         "&pool_max_conn_lifetime=2s&pool_health_check_period=1s"));
  ASSERT_TRUE(service);
  auto connections = counter(app);
  const std::string expected = search();
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(connections->waitFor(
      [](const ConnectionCounter& k) {
        return k.current(kStandby) >= kMinConnections && k.current(kPrimary) == 0;
      },
      kLongWait));

  Clock::time_point stopCalled, down, startCalled, up, back;
  int onStandbyBeforeStop = 0;
  bool onPrimaryWhileDown = false, returned = false;
  std::vector<Outcome> outcomes;
  {
    SearchLoad load(3);
    std::this_thread::sleep_for(1s);
    // The most connections the standby held from just before the stop until it was down: the
    // pool may open one more meanwhile (under load, a search waits for one), and the stop breaks
    // that one too.
    std::atomic<bool> stopping{true};
    std::atomic<int> mostOnStandby{connections->current(kStandby)};
    std::thread watch([&] {
      while (stopping.load()) {
        mostOnStandby = std::max(mostOnStandby.load(), connections->current(kStandby));
        std::this_thread::sleep_for(1ms);
      }
    });
    stopCalled = Clock::now();
    const bool stopped = standby_.stop();
    down = Clock::now();
    stopping = false;
    watch.join();
    ASSERT_TRUE(stopped);
    onStandbyBeforeStop = mostOnStandby.load();
    onPrimaryWhileDown = connections->waitFor(
        [](const ConnectionCounter& k) { return k.current(kPrimary) >= 1; }, kLongWait);
    // Down for three seconds, and on a slow machine for as long as the primary takes to answer
    // the searches counted below.
    waitUntil(
        kLongWait,
        [&] {
          return load.count([&](const Outcome& o) {
            return o.sent >= down && o.reply && o.reply->status == 200;
          }) >= 20;
        },
        "20 searches answered by the primary alone");
    std::this_thread::sleep_until(down + 3s);
    startCalled = Clock::now();
    ASSERT_TRUE(standby_.start());
    up = Clock::now();
    returned = connections->waitFor(
        [](const ConnectionCounter& k) {
          return k.current(kStandby) >= 1 && k.current(kPrimary) == 0;
        },
        kLongWait);
    back = Clock::now();
    std::this_thread::sleep_for(1s);
    outcomes = load.stop();
  }
  ASSERT_TRUE(service->running()) << "the service ended: " << service->describeEnd();
  EXPECT_TRUE(returned) << "connections did not move back to the standby: primary "
                        << connections->current(kPrimary) << ", standby "
                        << connections->current(kStandby);
  EXPECT_GE(searchBackends(standby_.url(), app), 1);
  EXPECT_TRUE(onPrimaryWhileDown) << "the primary held no connection while the standby was down";
  EXPECT_LE(connections->max(), kMaxConnections);

  int answered = 0, answeredWhileDown = 0, failed = 0, failedElsewhen = 0;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.reply) << "a search got no complete reply";
    if (isDatabaseFailure(o.reply)) {
      ++failed;
      // Only the connections the stop broke fail a search, each once, while they are replaced.
      failedElsewhen += o.done < stopCalled || o.sent > down + 1s;
      continue;
    }
    ASSERT_EQ(o.reply->status, 200) << o.reply->raw;
    EXPECT_EQ(o.reply->body, expected);
    ++answered;
    if (o.sent >= down && o.done <= startCalled) ++answeredWhileDown;
  }
  EXPECT_EQ(failedElsewhen, 0) << "searches failed later than a second after the stop";
  EXPECT_LE(failed, onStandbyBeforeStop) << "more failed searches than broken connections";
  EXPECT_GE(answeredWhileDown, 20) << "too few searches answered by the primary alone";
  std::printf(
      "[ figures  ] %zu searches: %d answered (%d by the primary alone), %d failed at the stop "
      "(at most %d connections on the standby then); standby back in %.0f ms, connections back on it "
      "%.0f ms after; peak %d server connections\n",
      outcomes.size(), answered, answeredWhileDown, failed, onStandbyBeforeStop,
      msBetween(startCalled, up), msBetween(up, back), connections->max());
}

TEST_F(PrimaryAndStandby, FailoverToThePromotedStandbyWithinTwoSeconds) {
  const std::string app = uniqueName("velmor_failover");
  auto service = startService(serviceUrl("read-write", kPrimary, app));
  ASSERT_TRUE(service);
  auto connections = counter(app);
  const std::string expected = search();
  ASSERT_FALSE(expected.empty());

  Clock::time_point down, promoteCalled, promoted;
  std::vector<Outcome> outcomes;
  {
    SearchLoad load(3);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(primary_.stop());
    down = Clock::now();
    std::this_thread::sleep_for(1s);  // no server takes writes now
    // A refusal must be seen before the promotion, however slow the machine.
    waitUntil(
        kLongWait,
        [&] {
          return load.count([&](const Outcome& o) {
            return o.sent >= down && isDatabaseFailure(o.reply);
          }) >= 1;
        },
        "a search refused while no server takes writes");
    promoteCalled = Clock::now();
    ASSERT_TRUE(standby_.promote());
    promoted = Clock::now();
    std::this_thread::sleep_for(3s);
    outcomes = load.stop();
  }
  ASSERT_TRUE(service->running()) << "the service ended: " << service->describeEnd();
  EXPECT_LE(connections->max(), kMaxConnections);

  std::optional<Clock::time_point> firstOk;
  int refusedBeforePromotion = 0;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.reply) << "a search got no complete reply";
    if (o.reply->status == 200 && o.done >= promoteCalled && (!firstOk || o.done < *firstOk)) {
      firstOk = o.done;
    }
    if (o.sent >= down && o.done <= promoteCalled) {
      // Only the standby is up, and it is read-only: nothing may answer from it.
      EXPECT_TRUE(isDatabaseFailure(o.reply)) << o.reply->raw;
      ++refusedBeforePromotion;
    }
  }
  ASSERT_TRUE(firstOk) << "no search succeeded after the promotion";
  for (const Outcome& o : outcomes) {
    if (o.sent < *firstOk) continue;
    EXPECT_EQ(o.reply->status, 200) << o.reply->raw;
    EXPECT_EQ(o.reply->body, expected);
  }
  EXPECT_GE(refusedBeforePromotion, 1) << "no search ran while no server took writes";
  // The pool opens a connection for the next search whose connection failed, and libpq takes the
  // promoted server as soon as it accepts writes: well within the bound.
  const double recoveryMs = msBetween(promoted, *firstOk);
  EXPECT_LE(recoveryMs, 2000) << "searches took too long to come back after the promotion";
  std::printf(
      "[ figures  ] failover: %d searches refused while no server took writes; first answer "
      "%.0f ms after the promotion returned (promote took %.0f ms)\n",
      refusedBeforePromotion, recoveryMs, msBetween(promoteCalled, promoted));
}

void PrimaryAndStandby::switchoverLeavesTheOldPrimary(const std::string& extra) {
  const std::string app = uniqueName("velmor_switchover");
  auto service = startService(serviceUrl("read-write", kPrimary, app, extra));
  ASSERT_TRUE(service);
  auto connections = counter(app);
  ASSERT_FALSE(search().empty());
  ASSERT_TRUE(connections->waitFor(
      [](const ConnectionCounter& k) { return k.current(kPrimary) >= kMinConnections; },
      kLongWait));

  Clock::time_point readOnly;
  std::vector<Outcome> outcomes;
  int onOldPrimary = 0;
  {
    SearchLoad load(3);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(standby_.promote());
    {
      PgConnPtr conn = connectTo(standby_.url());
      ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
      execSql(conn.get(), R"SQL(
        INSERT INTO "Ride" (id, "driverId", "originName", "originLat", "originLng", "destName",
                            "destLat", "destLng", price, "availableSeats", "startTime", status)
        VALUES ('ride-near-3', 'drv-1', 'Hackescher Markt', 52.5225, 13.4020, 'Tiergarten',
                52.5100, 13.3700, 8, 2, TIMESTAMP '2099-05-03 07:15:00', 'OPEN'))SQL");
    }
    onOldPrimary = connections->current(kPrimary);
    {
      PgConnPtr conn = connectTo(primary_.url());
      ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
      execSql(conn.get(), "ALTER SYSTEM SET default_transaction_read_only = on");
      execSql(conn.get(), "SELECT pg_reload_conf()");
      // The server has reloaded, and signalled its backends, once a new session sees the change.
      waitUntil(
          kLongWait,
          [&] {
            PgConnPtr fresh = connectTo(primary_.url());
            return queryValue(fresh.get(), "SHOW default_transaction_read_only") == "on";
          },
          "new sessions on the old primary to be read-only");
    }
    readOnly = Clock::now();
    onOldPrimary = std::max(onOldPrimary, connections->current(kPrimary));
    std::this_thread::sleep_for(3s);
    outcomes = load.stop();
  }
  ASSERT_TRUE(service->running()) << "the service ended: " << service->describeEnd();

  // Each connection to the old primary may answer once more: the server reports the change with
  // the first statement after it. Then it is closed and libpq picks the new primary.
  int stale = 0, staleLate = 0, fresh = 0, late = 0;
  std::optional<Clock::time_point> firstFresh;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.reply && o.reply->status == 200) << (o.reply ? o.reply->raw : "no reply");
    if (o.sent < readOnly) continue;
    late += o.sent >= readOnly + 1s;
    if (o.reply->body.find("ride-near-3") == std::string::npos) {
      ++stale;
      staleLate += o.sent >= readOnly + 1s;
    } else {
      ++fresh;
      if (!firstFresh || o.done < *firstFresh) firstFresh = o.done;
    }
  }
  EXPECT_EQ(staleLate, 0) << "the read-only server still answers a second after the change";
  ASSERT_TRUE(firstFresh) << "no search answered from the new primary";
  EXPECT_LE(stale, onOldPrimary) << "a connection answered more than once after the change";
  EXPECT_GE(late, 1) << "no search ran a second after the change";
  std::printf(
      "[ figures  ] switchover: %d answers from the read-only server (%d connections there), "
      "first answer from the new primary %.0f ms after the change, %d in all\n",
      stale, onOldPrimary, msBetween(readOnly, *firstFresh), fresh);
}

// In the clear the service reads the server's reports itself; over TLS libpq reads them.
TEST_F(PrimaryAndStandby, ReadWriteLeavesAPrimaryThatTurnedReadOnly) {
  switchoverLeavesTheOldPrimary("");
}

TEST_F(PrimaryAndStandby, ReadWriteLeavesAPrimaryThatTurnedReadOnlyOverTls) {
  switchoverLeavesTheOldPrimary("&sslmode=require");
}

}  // namespace
}  // namespace velmor::testing
