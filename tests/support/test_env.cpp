/*
 * Gives the test suites their access to the PostgreSQL cluster: its location comes from
 * environment variables, and libpq connections and queries are built on that. Problems are
 * reported as gtest failures inside the helpers, mostly non-fatal ones, so a caller carries on
 * with an empty or zero value. connectTo is the exception and leaves checking the connection to
 * its caller.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor::testing {

namespace {
// An empty variable counts as unset. The failure is non-fatal, so the empty result reaches the
// caller, and clusterPort() makes 0 of it.
std::string envOrFail(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the suite through scripts/test.sh";
    return {};
  }
  return v;
}
}  // namespace

std::string adminUrl() { return envOrFail("TEST_DATABASE_URL"); }
int clusterPort() { return std::atoi(envOrFail("TEST_PG_PORT").c_str()); }
std::string clusterDir() { return envOrFail("TEST_PG_DIR"); }

void clusterCtl(const std::string& command) {
  std::string cmd = std::string(VELMOR_TEST_SOURCE_DIR) + "/scripts/pg-cluster.sh " + command +
                    " '" + clusterDir() + "'";
  // The fatal assertion returns from this function alone; the calling test goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A failed connection is reported but still returned, so the pointer may hold one that is
// unusable.
PgConnPtr connectAdmin(const std::string& dbname) {
  const char* keys[] = {"dbname", "dbname", "connect_timeout", "options", nullptr};
  std::string url = adminUrl();
  const char* values[] = {url.c_str(), dbname.empty() ? nullptr : dbname.c_str(), kConnectSeconds,
                          "-c lock_timeout=60s", nullptr};
  // The first dbname expands the URL; the second, when given, overrides its database.
  PgConnPtr conn(PQconnectdbParams(keys, values, 1));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

PgConnPtr connectTo(const std::string& url) {
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), kConnectSeconds, nullptr};
  return PgConnPtr(PQconnectdbParams(keys, values, 1));
}

void execSql(PGconn* conn, const std::string& sql) {
  // With several statements PQexec returns the last result, or that of the first one to fail,
  // after which the rest are not run.
  PGresult* res = PQexec(conn, sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
      << PQresultErrorMessage(res) << "\nin: " << sql;
  PQclear(res);
}

std::string queryValue(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out;
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQresultErrorMessage(res) << "\nin: " << sql;
  } else if (PQntuples(res) > 0) {
    // SQL NULL also reads as "", as PQgetvalue returns an empty string for it. The text is copied
    // because PQclear frees it.
    out = PQgetvalue(res, 0, 0);
  }
  PQclear(res);
  return out;
}

int serverConnections(const std::string& appName) {
  auto admin = connectAdmin();
  return std::atoi(
      queryValue(admin.get(),
                 "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + appName + "'")
          .c_str());
}

// The server's counter is cumulative, so a drop shows as a rise between two calls. An unknown
// database gives 0.
int abandonedSessions(const std::string& database) {
  auto admin = connectAdmin();
  return std::atoi(
      queryValue(admin.get(), "SELECT sessions_abandoned FROM pg_stat_database WHERE datname = '" +
                                  database + "'")
          .c_str());
}

}  // namespace velmor::testing
