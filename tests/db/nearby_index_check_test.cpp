// The nearby mode's start-up check of the ride index: what it learns and the one line it writes
// for an index that is missing or of an older key, under a statement timeout shorter than the
// check, and when the server refuses the check's query; every one of them ends.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "matching/nearby_index_check.h"
#include "matching/nearby_statements.h"
#include "pg/pool.h"
#include "support/async.h"
#include "support/geo.h"
#include "support/test_env.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema = "nearby_check";
constexpr const char* kRole = "velmor_nearby_check";
constexpr const char* kRefusingDatabase = "velmor_nearby_refused";

const std::string kMissingLine =
    "Nearby search: index \"Ride_nearby_idx\" is missing, so every search scans the whole "
    "\"Ride\" table; create it with: psql -f db/nearby-index.sql";
const std::string kOlderKeyLine =
    "Nearby search: index \"Ride_nearby_idx\" has an older key, which searches cannot use, so "
    "every search scans the whole \"Ride\" table; replace it by running again: psql -f "
    "db/nearby-index.sql";

// The service log (standard error) while `run` runs, written to a file and read back.
template <class F>
std::string serviceLogOf(F&& run) {
  char path[] = "/tmp/velmor-nearby-check.XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(file, 2);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

// A line of the service log, without its date and time prefix.
std::string withoutTimestamps(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    out += (line.size() > 20 ? line.substr(20) : line) + "\n";
  }
  return out;
}

// The URL of `role` (password "check") on `database`, in this test's schema.
std::string urlFor(const std::string& role, const std::string& database) {
  std::string url = adminUrl();
  const auto at = url.find('@');
  const auto scheme = url.find("://") + 3;
  url.replace(scheme, at - scheme, role + ":check");
  const auto slash = url.find('/', url.find('@'));
  const auto query = url.find('?', slash);
  url.replace(slash + 1, (query == std::string::npos ? url.size() : query) - slash - 1, database);
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "search_path=" + kSchema + "&application_name=nearby_check";
}

class NearbyIndexCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = connectAdmin();
    execSql(admin_.get(), "SET client_min_messages = warning");
    database_ = queryValue(admin_.get(), "SELECT current_database()");
    execSql(admin_.get(), std::string("DROP ROLE IF EXISTS ") + kRole + "; CREATE ROLE " + kRole +
                              " LOGIN PASSWORD 'check'");
    makeSchema(admin_.get());
  }
  void TearDown() override {
    execSql(admin_.get(), std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
    execSql(admin_.get(),
            std::string("DROP DATABASE IF EXISTS ") + kRefusingDatabase + " WITH (FORCE)");
    execSql(admin_.get(), std::string("DROP ROLE IF EXISTS ") + kRole);
  }

  static void makeSchema(PGconn* conn) {
    execSql(conn, std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " +
                      kSchema + "; SET search_path TO " + kSchema +
                      "; CREATE TABLE \"Ride\" (\"originLat\" float8, \"originLng\" float8, "
                      "\"destLat\" float8, \"destLng\" float8, status text)");
    execSql(conn, std::string("GRANT USAGE ON SCHEMA ") + kSchema + " TO " + kRole);
  }

  static void createIndex(PGconn* conn, const std::string& key, bool comment) {
    execSql(conn, "CREATE INDEX \"Ride_nearby_idx\" ON \"Ride\" USING spgist (" + key +
                      ") WHERE status = 'OPEN'");
    if (comment) {
      execSql(conn, "COMMENT ON INDEX \"Ride_nearby_idx\" IS '" +
                        std::string(matching::kNearbyIndexComment) + "'");
    }
  }

  // Runs the check on a pool of `url` and returns what it wrote; fails the test when it does
  // not end within a minute.
  std::string check(const std::string& url) {
    auto settings = pg::parseConnString(url);
    EXPECT_TRUE(settings.ok()) << settings.error();
    if (!settings.ok()) return "";
    auto pool = pg::Pool::create(std::move(settings.value()), BackgroundIo::shared().executor());
    EXPECT_TRUE(pool.ok()) << pool.error();
    if (!pool.ok()) return "";
    std::string log = serviceLogOf([&] {
      auto done =
          boost::asio::co_spawn(BackgroundIo::shared().executor(),
                                matching::checkNearbyIndex(pool.value()), boost::asio::use_future);
      ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the check never ended";
    });
    pool.value()->close();
    return withoutTimestamps(log);
  }

  PgConnPtr admin_;
  std::string database_;
};

struct IndexCase {
  const char* name;
  enum { kNone, kOurs, kOlderKey, kUncommented } index;
  bool ready;
  std::string line;  // the one line written, "" for none
};

TEST_F(NearbyIndexCheck, TellsItsOwnIndexFromAMissingOneAndOneOfAnotherKey) {
  const IndexCase cases[] = {
      {"no index", IndexCase::kNone, false, kMissingLine},
      {"the migration's index", IndexCase::kOurs, true, ""},
      {"an index of the older key", IndexCase::kOlderKey, false, kOlderKeyLine},
      // The same expression, but not marked by the migration as built of it.
      {"this key without the migration's comment", IndexCase::kUncommented, false, kOlderKeyLine},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    makeSchema(admin_.get());
    if (c.index != IndexCase::kNone) {
      createIndex(
          admin_.get(),
          c.index == IndexCase::kOlderKey ? olderNearbyIndexKey() : matching::nearbyIndexKey(""),
          c.index == IndexCase::kOurs);
    }
    const std::string log = check(urlFor(kRole, database_));
    EXPECT_EQ(matching::nearbyIndexReady(), c.ready);
    EXPECT_EQ(log, c.line.empty() ? "" : c.line + "\n");
  }
}

// The role's statement timeout is far shorter than the check, which waits for the catalog of
// comments that another session holds locked: the check is not cancelled, finds the index, and
// the session keeps its own timeout.
TEST_F(NearbyIndexCheck, RolesStatementTimeoutDoesNotCancelTheCheck) {
  createIndex(admin_.get(), matching::nearbyIndexKey(""), true);
  execSql(admin_.get(), std::string("ALTER ROLE ") + kRole + " SET statement_timeout = '1ms'");
  PgConnPtr locker = connectAdmin();
  execSql(locker.get(), "BEGIN; LOCK TABLE pg_catalog.pg_description IN ACCESS EXCLUSIVE MODE");
  std::thread unlock([&] {
    std::this_thread::sleep_for(300ms);
    execSql(locker.get(), "COMMIT");
  });
  const std::string log = check(urlFor(kRole, database_));
  unlock.join();
  EXPECT_TRUE(matching::nearbyIndexReady());
  EXPECT_EQ(log, "");
}

// A database whose catalog of indexes its users may not read: the check's query is refused,
// which no retry would change. One line says so and what searches do; the check ends.
TEST_F(NearbyIndexCheck, RefusedCheckIsOneLineAndTheScanPath) {
  execSql(admin_.get(),
          std::string("DROP DATABASE IF EXISTS ") + kRefusingDatabase + " WITH (FORCE)");
  execSql(admin_.get(), std::string("CREATE DATABASE ") + kRefusingDatabase);
  {
    PgConnPtr refusing = connectAdmin(kRefusingDatabase);
    execSql(refusing.get(), "SET client_min_messages = warning");
    makeSchema(refusing.get());
    createIndex(refusing.get(), matching::nearbyIndexKey(""), true);
    execSql(refusing.get(), "REVOKE SELECT ON pg_catalog.pg_index FROM PUBLIC");
  }
  const std::string log = check(urlFor(kRole, kRefusingDatabase));
  EXPECT_FALSE(matching::nearbyIndexReady());
  EXPECT_EQ(log,
            "Nearby search: cannot check index \"Ride_nearby_idx\" (ERROR: permission denied for "
            "table pg_index (SQLSTATE 42501)), so every search scans the whole \"Ride\" table\n");
}

}  // namespace
}  // namespace velmor::testing
