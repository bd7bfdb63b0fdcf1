// The built service through PgBouncer in transaction pooling mode, where consecutive transactions
// of one client connection run on whichever server connection is free: the statement modes that
// send the search unnamed answer exactly as the database does directly, under 32 clients at once;
// a statement prepared under a name is missing when the next transaction gets another server
// connection;
// server settings in DATABASE_URL, sent as a start-up option, are refused by pgbouncer.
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
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kSearchesPerClient = 10;
constexpr int kServerConnections = 4;

std::unique_ptr<ServiceProcess> startService(const std::string& url) {
  auto service = startOwnService(ServiceEnv{{"DATABASE_URL", url}, {"TZ", "UTC"}});
  EXPECT_TRUE(service) << "the service did not start on port 5000";
  return service;
}

// Column `column` of the row for `database` in SHOW POOLS on pgbouncer's admin console; -1 when
// there is none.
int poolFigure(int bouncerPort, const std::string& database, const std::string& column) {
  PgConnPtr conn = connectTo(tcpUrl(bouncerPort, "pgbouncer"));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn.get());
    return -1;
  }
  PGresult* res = PQexec(conn.get(), "SHOW POOLS");
  int value = -1;
  const int col = PQfnumber(res, column.c_str());
  for (int row = 0; PQresultStatus(res) == PGRES_TUPLES_OK && row < PQntuples(res); ++row) {
    if (col >= 0 && database == PQgetvalue(res, row, 0))
      value = std::stoi(PQgetvalue(res, row, col));
  }
  PQclear(res);
  return value;
}

// The client connections pgbouncer holds for `database`, idle ones included: pgbouncer 1.18 counts
// those in cl_active and has no cl_idle, later versions count them in cl_idle.
int clientConnections(int bouncerPort, const std::string& database) {
  int n = 0;
  for (const char* column : {"cl_active", "cl_idle"}) {
    n += std::max(0, poolFigure(bouncerPort, database, column));
  }
  return n;
}

class ThroughPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough rides that each answer spans many network reads, so that answers that crossed on
    // the shared server connections would show.
    auto conn = connectAdmin(db_.name());
    execSql(conn.get(), R"SQL(
      INSERT INTO "Ride" (id, "driverId", "originName", "originLat", "originLng", "destName",
                          "destLat", "destLng", price, "availableSeats", "startTime", status)
      SELECT 'ride-gen-' || g, 'drv-' || (1 + g % 2), 'Start ' || g, 52.5219 + g * 0.00001,
             13.4132, 'End ' || g, 52.5096, 13.3759 - g * 0.00001, 5 + g * 0.25, 1 + g % 4,
             TIMESTAMP '2099-06-01 00:00:00' + g * INTERVAL '7 minutes', 'OPEN'
      FROM generate_series(1, 300) AS g)SQL");
    // The answer lists rides in the order the plan reads them: statistics taken now keep an
    // automatic analyze from changing the plan between the direct search and the others.
    execSql(conn.get(), "ANALYZE");
  }

  // The answer of the service connected to PostgreSQL directly.
  std::string directAnswer() {
    auto service = startService(tcpUrl(clusterPort(), db_.name()));
    if (!service) return {};
    auto r = httpRequest("GET", kNearRidesSearch);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw : "no reply");
    if (!r) return {};
    EXPECT_TRUE(holdsBothNearRides(r->body)) << r->body;
    EXPECT_NE(r->body.find("ride-gen-300"), std::string::npos);
    return r->body;
  }

  std::string bouncerUrl(const PgBouncer& bouncer, const std::string& params) const {
    return tcpUrl(bouncer.port(), db_.name()) + "&application_name=" + app_ + params;
  }

  SeededDatabase db_{"velmor_bouncer"};
  std::string app_ = uniqueName("velmor_bouncer");
};

struct ModeCase {
  const char* name;
  const char* params;  // added to DATABASE_URL
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class UnnamedStatements : public ThroughPgBouncer,
                          public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UnnamedStatements, AnswerAsTheDatabaseDoesUnder32Clients) {
  const std::string expected = directAnswer();
  ASSERT_FALSE(expected.empty());
  PgBouncer bouncer(clusterPort(), kServerConnections);
  ASSERT_TRUE(bouncer.running());
  auto service = startService(bouncerUrl(bouncer, GetParam().params));
  ASSERT_TRUE(service);

  std::atomic<int> matching{0};
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < kSearchesPerClient; ++n) {
        auto r = httpRequest("GET", kNearRidesSearch);
        if (r && r->status == 200 && r->body == expected) {
          ++matching;
        } else if (wrong[i].empty()) {
          wrong[i] = r ? r->raw.substr(0, 300) : "no reply";
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const std::string& w : wrong) EXPECT_TRUE(w.empty()) << w;
  EXPECT_EQ(matching, kClients * kSearchesPerClient);
  EXPECT_TRUE(service->running());
  // Transaction pooling was in effect: many client connections, few server connections.
  EXPECT_GT(clientConnections(bouncer.port(), db_.name()), kServerConnections);
  auto admin = connectAdmin(db_.name());
  EXPECT_LE(std::stoi(queryValue(admin.get(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE "
                                 "datname = '" +
                                     db_.name() + "'")),
            kServerConnections + 1);  // the admin connection itself
  std::printf(
      "[ figures  ] %s: %d searches from %d clients through %d server connections, %.1f s\n",
      GetParam().name, matching.load(), kClients, kServerConnections, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    TransactionPooling, UnnamedStatements,
    ::testing::Values(ModeCase{"exec", "&default_query_exec_mode=exec"},
                      ModeCase{"cache_describe", "&default_query_exec_mode=cache_describe"},
                      ModeCase{"describe_exec", "&default_query_exec_mode=describe_exec"},
                      ModeCase{"simple_protocol", "&default_query_exec_mode=simple_protocol"},
                      ModeCase{"cache_statement_without_cache",
                               "&default_query_exec_mode=cache_statement"
                               "&statement_cache_capacity=0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service connection prepares the statement on the server connection its transaction got; its
// next transaction may get another one, where the statement does not exist. A transaction of the
// test's own holds the first server connection, so that the second search must take a new one.
TEST_F(ThroughPgBouncer, NamedStatementIsMissingOnTheNextServerConnection) {
  PgBouncer bouncer(clusterPort(), 2);
  ASSERT_TRUE(bouncer.running());
  auto service = startService(bouncerUrl(bouncer, ""));  // cache_statement, the default
  ASSERT_TRUE(service);
  // Once the pool's background connections are in, the search takes one of them and it is the
  // one returned last.
  waitUntil(
      kLongWait, [&] { return clientConnections(bouncer.port(), db_.name()) >= 5; },
      "the pool's five background connections in pgbouncer");
  auto first = httpRequest("GET", kNearRidesSearch);  // prepares it on the one server connection
  ASSERT_TRUE(first && first->status == 200) << (first ? first->raw : "no reply");

  PgConnPtr holder = connectTo(tcpUrl(bouncer.port(), db_.name()));
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  execSql(holder.get(), "BEGIN; SELECT 1");
  // The service connection returned last, which prepared the statement, runs it on a new server
  // connection.
  auto second = httpRequest("GET", kNearRidesSearch);
  execSql(holder.get(), "COMMIT");
  auto third = httpRequest("GET", kNearRidesSearch);

  EXPECT_TRUE(isDatabaseFailure(second)) << (second ? second->raw : "no reply");
  EXPECT_TRUE(service->waitForStderr(
      "Database query error: ERROR: prepared statement \"velmor_candidates\" does not exist "
      "(SQLSTATE 26000)"))
      << service->stderrText();
  // The connection prepares it again on the next search, wherever that runs.
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200) << third->raw;
  EXPECT_EQ(third->body, first->body);
}

// A key libpq does not know becomes a server option in the start-up message, which pgbouncer
// 1.18 refuses unless told to ignore it (and then the setting is lost).
TEST_F(ThroughPgBouncer, ServerSettingInTheUrlIsRefusedAtConnect) {
  PgBouncer bouncer(clusterPort(), kServerConnections);
  ASSERT_TRUE(bouncer.running());
  auto service =
      startService(bouncerUrl(bouncer, "&default_query_exec_mode=exec&search_path=public"));
  ASSERT_TRUE(service);
  EXPECT_TRUE(isDatabaseFailure(httpRequest("GET", kNearRidesSearch)));
  EXPECT_TRUE(service->waitForStderr("unsupported startup parameter: options"))
      << service->stderrText();
}

}  // namespace
}  // namespace velmor::testing
