// What the database and end-to-end suites learn from the test command (scripts/test.sh):
// the throwaway cluster's address and how to stop and start it.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace velmor::testing {

// Superuser connection string of the test cluster (TEST_DATABASE_URL); fails the test when unset.
std::string adminUrl();
// The cluster's TCP port and directory (TEST_PG_PORT, TEST_PG_DIR).
int clusterPort();
std::string clusterDir();
// Runs scripts/pg-cluster.sh with the given command (stop, start) on the test cluster.
void clusterCtl(const std::string& command);

// A libpq connection for setting up fixtures; closed on destruction.
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
// Within kConnectSeconds, and statements there give up after a minute waiting for a lock, so
// that a fixture's statement behind a lock it never gets fails, naming itself.
PgConnPtr connectAdmin(const std::string& dbname = "");
// A connection to `url` (a URL or key=value string) that gives up after kConnectSeconds.
PgConnPtr connectTo(const std::string& url);
inline constexpr const char* kConnectSeconds = "30";
// Runs SQL (several statements allowed) and fails the test on error.
void execSql(PGconn* conn, const std::string& sql);
// Runs a query and returns the first column of the first row as text ("" when none).
std::string queryValue(PGconn* conn, const std::string& sql);

// The connections the server lists with this application_name.
int serverConnections(const std::string& appName);
// Sessions of `database` that ended without the client's Terminate message: the server saw the
// connection drop.
int abandonedSessions(const std::string& database);

}  // namespace velmor::testing
