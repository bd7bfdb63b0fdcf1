// Turns the database connection string into what the connection layer needs: the keyword/value
// list handed to libpq, the client's own statement settings and the pool settings. Settings that
// libpq would only reject when it connects (in the string, the service file or the PG* environment)
// are checked here, so a bad configuration stops the start instead of failing every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velmor::pg {

enum class QueryExecMode { kCacheStatement, kCacheDescribe, kDescribeExec, kExec, kSimpleProtocol };

// target_session_attrs: which server of the host list a connection must be on.
enum class SessionTarget { kAny, kReadWrite, kReadOnly, kPrimary, kStandby, kPreferStandby };

struct PoolSettings {    // values parsed from the string; defaults when absent
  int32_t maxConns = 4;  // pool_max_conns
  int32_t minConns = 0;  // pool_min_conns
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);  // pool_max_conn_lifetime
  std::chrono::nanoseconds maxConnLifetimeJitter{0};  // pool_max_conn_lifetime_jitter
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);   // pool_max_conn_idle_time
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);  // pool_health_check_period
};

struct ConnSettings {
  // keyword/value pairs for PQconnectStartParams/PQconnectdbParams with expand_dbname = 0, in
  // input order. Holds only keywords libpq knows. Never holds the six pool keys or the three
  // statement keys.
  std::vector<std::pair<std::string, std::string>> libpq;
  // Dead-peer detection on TCP connections: TCP keepalives and a TCP user timeout, for each key
  // that neither the string nor its service section sets. Given to libpq after `libpq`; kept
  // apart so that `libpq` is what the configuration says.
  std::vector<std::pair<std::string, std::string>> socketDefaults;
  int32_t statementCacheCapacity = 512;                     // statement_cache_capacity
  int32_t descriptionCacheCapacity = 512;                   // description_cache_capacity
  QueryExecMode execMode = QueryExecMode::kCacheStatement;  // default_query_exec_mode
  // The value libpq uses (string, service file, PGTARGETSESSIONATTRS); libpq checks it when it
  // connects, the pool while the connection lives.
  SessionTarget sessionTarget = SessionTarget::kAny;
  PoolSettings pool;
};

// Where the settings layer reads the process environment; injectable for tests.
struct Environment {
  std::function<std::optional<std::string>(std::string_view)> getenv;  // nullopt when unset
  std::string homeDir;     // for ~/.pg_service.conf and ~/.postgresql/...
  std::string sysconfDir;  // system service file directory (PGSYSCONFDIR, else libpq's default)
  static Environment process();  // the real process environment
};

// Parses a URL ("postgres://" or "postgresql://") or keyword/value connection string. The key
// "database" is libpq's "dbname"; a key given twice keeps its first place and its last value.
// Pool and statement keys are taken out and checked; keys only this client uses are dropped;
// keys libpq does not know become "-c key=value" server options after any options given.
// Effective values (string > service file section > non-empty PG* variable > default) of
// sslmode, target_session_attrs, port, connect_timeout, the service and the TLS files are checked.
// When connect_timeout is unset or 0 the list gets connect_timeout=120. Errors about the
// connection settings name the string with its passwords masked; pool and statement key errors
// name only the key.
Result<ConnSettings> parseConnString(std::string_view conn,
                                     const Environment& env = Environment::process());

// The connection string with the values of password and sslpassword replaced by "xxxxx", in the
// URL user information, the URL query and the keyword/value form. Text that does not parse is
// masked generously (from the user information's ":" to the last "@", every "password=" value),
// so that no password survives in an error message.
std::string maskPassword(std::string_view conn);

// libpq reads a PG* variable that is set but empty as an (often invalid) empty setting, while the
// service treats it as unset: unsets every such variable (PGHOST, PGPORT, ... PGSERVICEFILE).
// Call once at start, before any thread or connection exists.
void dropEmptyPgEnv();

}  // namespace velmor::pg
