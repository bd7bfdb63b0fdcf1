// The built service against a database that stops answering without closing anything: its port's
// packets dropped by iptables, inside a network namespace of the test's own. A search waiting on
// it fails like any database failure (500 and its log line) within a minute instead of waiting
// for ever, and searches are answered again once the packets flow. Needs root and iptables;
// skipped otherwise.
#include "support/clusters.h"
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

enum class Network { kRan, kNoNamespace, kNoIptables };

// Runs `body` on a thread that has a new network namespace to itself, loopback up. The sockets it
// opens and the processes it starts (they inherit the namespace) see only that namespace, so
// iptables rules there touch nothing else; the namespace ends with the last of them, also when the
// test fails half-way.
Network inPrivateNetwork(const std::function<void()>& body) {
  Network outcome = Network::kRan;
  std::thread runner([&] {
    if (unshare(CLONE_NEWNET) != 0 || !shell("ip link set lo up")) {
      outcome = Network::kNoNamespace;
    } else if (!shell("iptables -L INPUT -n")) {
      outcome = Network::kNoIptables;
    } else {
      body();
    }
  });
  runner.join();
  return outcome;
}

PgConnPtr connectTo(const std::string& url) {
  PgConnPtr conn(PQconnectdb(url.c_str()));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

void searchFailsThenResumes() {
  // The namespace is the test's alone: any port is free in it.
  const int port = 55432;
  ScratchCluster db;
  ASSERT_TRUE(db.init(port)) << "no PostgreSQL in the namespace";
  seedRides(connectTo(db.url()).get());
  // Over IPv6, which the IPv4 rule below leaves alone: the test's own connections, which hold the
  // search and let it go.
  const std::string v6 = std::string("postgresql://velmor:") + kTestPassword + "@[::1]:" +
                         std::to_string(port) + "/postgres?sslmode=disable";

  const std::string appName = uniqueName("velmor_dead_db");
  auto service = startOwnService(ServiceEnv{{"DATABASE_URL", pgUrl(port, "postgres", appName)}},
                                 30s);
  ASSERT_TRUE(service) << "the service did not start in the namespace";
  auto warm = httpRequest("GET", kNearRidesSearch);
  ASSERT_TRUE(warm && warm->status == 200 && holdsBothNearRides(warm->body))
      << (warm ? warm->raw : "no reply");

  auto locker = connectTo(v6);
  execSql(locker.get(), "BEGIN; LOCK TABLE \"Ride\" IN ACCESS EXCLUSIVE MODE");
  HttpConnection client;
  ASSERT_TRUE(client.send(std::string("GET ") + kNearRidesSearch +
                          " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n"));
  auto watcher = connectTo(v6);
  ASSERT_TRUE(eventually(
      [&] {
        return queryValue(watcher.get(),
                          "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                              appName + "' AND wait_event_type = 'Lock'") == "1";
      },
      10s))
      << "the search never waited on the server";

  // From here the server answers nothing on IPv4: no acknowledgement, no reply, no reset.
  const std::string rule = "INPUT -p tcp --dport " + std::to_string(port) + " -j DROP";
  ASSERT_TRUE(shell("iptables -A " + rule));
  const auto dropped = Clock::now();
  auto reply = client.read(false, 90s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped);
  const bool ruleGone = shell("iptables -D " + rule);
  execSql(locker.get(), "COMMIT");
  ASSERT_TRUE(ruleGone);
  ASSERT_TRUE(reply) << "the search got no reply within 90 s of the database going silent";
  EXPECT_TRUE(isDatabaseFailure(reply)) << reply->raw;
  EXPECT_LT(waited, 60s);
  EXPECT_TRUE(service->waitForStderr("Database query error: ")) << service->stderrText();
  std::printf("[ figures  ] the search held on a silent database failed after %lld ms\n",
              static_cast<long long>(waited.count()));

  // The packets flow again: the next search is answered, without a wait for the pool.
  const auto resumed = Clock::now();
  auto again = httpRequest("GET", kNearRidesSearch);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed);
  ASSERT_TRUE(again) << "no reply once the database answered again";
  EXPECT_EQ(again->status, 200) << again->raw;
  EXPECT_TRUE(holdsBothNearRides(again->body)) << again->body;
  EXPECT_LT(took, 10s);
  std::printf("[ figures  ] the first search after the packets flowed again took %lld ms\n",
              static_cast<long long>(took.count()));
}

TEST(DeadDatabase, SearchOnADatabaseThatStopsAnsweringFailsWithinAMinuteThenSearchesResume) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and iptables";
  switch (inPrivateNetwork(searchFailsThenResumes)) {
    case Network::kNoNamespace:
      GTEST_SKIP() << "no private network namespace here (unshare(CLONE_NEWNET) or ip failed)";
    case Network::kNoIptables:
      GTEST_SKIP() << "iptables does not work in a private network namespace here";
    case Network::kRan: break;
  }
}

}  // namespace
}  // namespace velmor::testing
