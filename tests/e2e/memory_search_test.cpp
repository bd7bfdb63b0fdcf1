// The memory search mode through the built service, against the full mode's answers: after a
// stream of changes of every kind (written while searches run), and across the switches between
// memory and the database (no publication yet, the stream killed, the server restarted).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/clusters.h"
#include "support/geo.h"
#include "support/match_list.h"
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReadyLine = "Memory search: copy of ";
constexpr const char* kLostLine = "Memory search: replication stream lost (";
constexpr const char* kNoPublicationLine =
    "Memory search: publication \"velmor_memory\" does not publish \"Ride\", \"User\" and "
    "\"Vehicle\"; create it with: psql -f db/memory-publication.sql; searches go to the database "
    "meanwhile";
constexpr double kBerlinLat = 52.52, kBerlinLng = 13.405;

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct Reply {
  int status = 0;
  std::string body;
};

std::vector<Reply> ask(const std::vector<std::string>& queries) {
  std::vector<Reply> out;
  for (const std::string& q : queries) {
    auto r = httpRequest("GET", "/matching/find?" + q);
    EXPECT_TRUE(r.has_value()) << q;
    out.push_back(r ? Reply{r->status, r->body} : Reply{});
  }
  return out;
}

// Replies equal to the full mode's: status, and the body (a list as a multiset).
int differences(const std::vector<std::string>& queries, const std::vector<Reply>& want,
                const std::vector<Reply>& got, const std::string& when) {
  int n = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Reply& a = want[i];
    const Reply& b = got[i];
    bool lists = a.status == 200 && b.status == 200 && isMatchList(a.body) && isMatchList(b.body);
    bool same = a.status == b.status && (lists ? matchObjects(a.body) == matchObjects(b.body)
                                               : a.body == b.body);
    if (!same && n++ < 3) {
      ADD_FAILURE() << when << ": " << queries[i] << "\nfull:   " << a.status << " "
                    << a.body.substr(0, 300) << "\nmemory: " << b.status << " "
                    << b.body.substr(0, 300);
    }
  }
  return n;
}

// The value of one series of the operations listener's exposition (-1 when it did not answer).
double sample(int opsPort, const std::string& series) {
  auto r = httpRequest("GET", "/metrics", opsPort);
  return r && r->status == 200 ? sampleValue(r->body, series) : -1;
}

double memoryAnswered(int opsPort) {
  return sample(opsPort, "velmor_searches_total{mode=\"memory\",outcome=\"answered\"}");
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A database of rides around Berlin: drivers with no, unverified, verified and two verified
// vehicles, some rides not open or out of the window. No foreign keys, so that drivers can go
// while their rides stay.
class MemorySearch : public ::testing::Test {
 protected:
  void seed(PGconn* conn) {
    execSql(conn, "SET client_min_messages = warning");
    execSql(conn, readTextFile(std::string(VELMOR_SOURCE_DIR) + "/db/schema.sql"));
    execSql(conn,
            "ALTER TABLE \"Ride\" DROP CONSTRAINT \"Ride_driverId_fkey\"; ALTER TABLE \"Vehicle\" "
            "DROP CONSTRAINT \"Vehicle_driverId_fkey\"");
    std::string users, vehicles, rides;
    for (int d = 1; d <= kDrivers; ++d) {
      if (d > 1) users += ",";
      users += "('u" + std::to_string(d) + "', 'u" + std::to_string(d) + "@x', 'Driver " +
               std::to_string(d) + "', " +
               (d % 3 ? "'https://a.example/" + std::to_string(d) + "'" : "NULL") + ")";
      for (int slot = 0; slot < d % 4; ++slot) {
        if (!vehicles.empty()) vehicles += ",";
        vehicles += "('v" + std::to_string(d) + "-" + std::to_string(slot) + "', 'u" +
                    std::to_string(d) + "', 'Model " + std::to_string(slot) + "', 'B-" +
                    std::to_string(d) + "', " + (slot == 1 && d % 8 == 1 ? "false" : "true") +
                    ")";
      }
    }
    execSql(conn, "INSERT INTO \"User\" (id, email, name, avatar) VALUES " + users);
    execSql(conn,
            "INSERT INTO \"Vehicle\" (id, \"driverId\", model, plate, verified) VALUES " + vehicles);
    for (int i = 0; i < kRides; ++i) {
      if (i > 0) rides += ",";
      rides += rideValues("r" + std::to_string(i));
    }
    execSql(conn, std::string(kInsertRide) + rides);
    execSql(conn, "ANALYZE");
  }

  static constexpr const char* kInsertRide =
      "INSERT INTO \"Ride\" (id, \"driverId\", \"originName\", \"originLat\", \"originLng\", "
      "\"destName\", \"destLat\", \"destLng\", price, \"availableSeats\", \"startTime\", status) "
      "VALUES ";

  std::array<double, 2> nearBerlin(double metres) {
    std::uniform_real_distribution<double> unit(0, 1), bearing(0, 2 * kPi);
    return destinationPoint(kBerlinLat, kBerlinLng, metres * std::sqrt(unit(rng_)), bearing(rng_));
  }

  std::string rideValues(const std::string& id) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> driver(1, kDrivers + 2);  // a few drivers do not exist
    auto o = nearBerlin(9000);
    auto d = nearBerlin(9000);
    double kind = unit(rng_);
    const char* start = kind < 0.05 ? "localtimestamp - interval '721 hours'"
                        : kind < 0.1 ? "localtimestamp - interval '700 hours'"
                                     : "'2099-05-01 08:30:00.5'";
    const char* status = kind > 0.93 ? "'FULL'" : "'OPEN'";
    char price[16];
    std::snprintf(price, sizeof price, "%.2f", 4 + 36 * unit(rng_));
    return "(" + sqlQuoted(id) + ", 'u" + std::to_string(driver(rng_)) + "', 'From " + id + "', " +
           number(o[0]) + ", " + number(o[1]) + ", 'To', " + number(d[0]) + ", " + number(d[1]) +
           ", " + price + ", " + std::to_string(static_cast<int>(unit(rng_) * 4)) + ", " + start +
           ", " + status + ")";
  }

  // Trips around the city, and trips at 3000 m of stored ride ends (the edge of the radius).
  std::vector<std::string> trips() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, 1), bearing(0, 2 * kPi);
    std::vector<std::string> out;
    for (int i = 0; i < 60; ++i) {
      auto o = destinationPoint(kBerlinLat, kBerlinLng, 8000 * std::sqrt(unit(rng)), bearing(rng));
      auto d = destinationPoint(kBerlinLat, kBerlinLng, 8000 * std::sqrt(unit(rng)), bearing(rng));
      out.push_back("originLat=" + number(o[0]) + "&originLng=" + number(o[1]) +
                    "&destLat=" + number(d[0]) + "&destLng=" + number(d[1]));
    }
    out.push_back("originLat=52.52&originLng=13.405&destLat=52.52&destLng=13.405");
    out.push_back("originLat=48.8566&originLng=2.3522&destLat=48.8566&destLng=2.3522");  // Paris
    return out;
  }

  std::unique_ptr<ServiceProcess> start(const std::string& url, const char* mode,
                                        int opsPort = 0) {
    ServiceEnv env{{"DATABASE_URL", url}, {"VELMOR_SEARCH", mode}};
    if (opsPort != 0) env["VELMOR_OPS_ADDR"] = "127.0.0.1:" + std::to_string(opsPort);
    auto svc = startOwnService(env);
    EXPECT_TRUE(svc) << "the service did not start in the " << mode << " mode";
    return svc;
  }

  static int migrate(const std::string& url) {
    const std::string psql = "timeout 120 psql -X -q -v ON_ERROR_STOP=1 '" + url + "' -f '" +
                             VELMOR_SOURCE_DIR + "/db/memory-publication.sql' >/dev/null 2>&1";
    return std::system(psql.c_str());
  }

  // The copy has applied everything the server had written: its slot's confirmed position is at
  // or past the server's current one.
  static bool caughtUp(PGconn* conn, const std::string& database) {
    return pollUntil(kLongWait, [&] {
      return queryValue(conn,
                        "SELECT bool_and(confirmed_flush_lsn >= pg_current_wal_lsn()) FROM "
                        "pg_replication_slots WHERE slot_type = 'logical' AND database = " +
                            sqlQuoted(database)) == "t";
    });
  }

  static constexpr int kDrivers = 150;
  static constexpr int kRides = 3000;
  std::mt19937_64 rng_{20261216};
};

// Writers change the tables in every way the wider system does while searches run; once they
// stop and the copy has caught up, every answer equals the full mode's.
TEST_F(MemorySearch, FollowsChangesOfEveryKind) {
  const std::string db = uniqueName("memory_changes");
  execSql(connectAdmin().get(), "CREATE DATABASE " + db);
  struct Drop {
    std::string db;
    ~Drop() { execSql(connectAdmin().get(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"); }
  } drop{db};
  auto conn = connectAdmin(db);
  seed(conn.get());
  const std::string url = pgUrl(clusterPort(), db, db);
  ASSERT_EQ(migrate(url), 0);
  // A driver with an avatar too long to stay in the row (stored out of line, and sent as
  // "unchanged" when another column of the user changes), and a ride with such a name.
  execSql(conn.get(),
          "ALTER TABLE \"User\" ALTER COLUMN avatar SET STORAGE EXTERNAL; ALTER TABLE \"Ride\" "
          "ALTER COLUMN \"originName\" SET STORAGE EXTERNAL");
  execSql(conn.get(), "UPDATE \"User\" SET avatar = repeat('https://a.example/long/', 400) WHERE "
                      "id = 'u5'; INSERT INTO \"Ride\" SELECT 'long', 'u5', repeat('Lange Strasse "
                      "', 600), 52.52, 13.405, 'To', 52.52, 13.405, 10, 2, '2099-05-01', 'FULL'");

  const int opsPort = freeLoopbackPort();
  auto svc = start(url, "memory", opsPort);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->waitForStderr(kReadyLine, kLongWait)) << svc->stderrText();

  // Searches all along, each answer a list.
  std::atomic<bool> writing{true};
  std::atomic<int> searches{0}, failures{0};
  std::thread searcher([&] {
    const auto queries = trips();
    for (std::size_t i = 0; writing.load() && i < 100000; ++i) {
      auto r = httpRequest("GET", "/matching/find?" + queries[i % queries.size()]);
      ++searches;
      if (!r || r->status != 200 || !isMatchList(r->body)) ++failures;
    }
  });

  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> ride(0, kRides + 200), driver(1, kDrivers + 5);
  auto rideId = [&] { return sqlQuoted("r" + std::to_string(ride(rng_))); };
  auto driverId = [&] { return sqlQuoted("u" + std::to_string(driver(rng_))); };
  auto vehicleId = [&] {
    return sqlQuoted("v" + std::to_string(driver(rng_)) + "-" + std::to_string(ride(rng_) % 3));
  };
  int next = kRides;
  auto change = [&]() -> std::string {
    auto o = nearBerlin(9000);
    switch (static_cast<int>(unit(rng_) * 16)) {
      case 0:
        return kInsertRide + rideValues("r" + std::to_string(next++));
      case 1:
        return "UPDATE \"Ride\" SET \"originLat\" = " + number(o[0]) + ", \"originLng\" = " +
               number(o[1]) + " WHERE id = " + rideId();
      case 2:
        return "UPDATE \"Ride\" SET price = price + 1.25 WHERE id = " + rideId();
      case 3:
        return "UPDATE \"Ride\" SET status = CASE status WHEN 'OPEN' THEN 'FULL'::\"RideStatus\" "
               "ELSE 'OPEN' END WHERE id = " + rideId();
      case 4:
        return "UPDATE \"Ride\" SET \"startTime\" = CASE WHEN \"startTime\" > localtimestamp THEN "
               "localtimestamp - interval '720 hours 1 second' ELSE localtimestamp + interval "
               "'1 hour' END WHERE id = " + rideId();
      case 5:
        return "UPDATE \"Ride\" SET \"driverId\" = " + driverId() + " WHERE id = " + rideId();
      case 6:
        return "UPDATE \"User\" SET name = name || '*' WHERE id = " + driverId();
      case 7:
        return "UPDATE \"Vehicle\" SET verified = NOT verified WHERE id = " + vehicleId();
      case 8:
        return "UPDATE \"Vehicle\" SET \"driverId\" = " + driverId() + " WHERE id = " +
               vehicleId();
      case 9:
        return "DELETE FROM \"Ride\" WHERE id = " + rideId();
      case 10:
        return "DELETE FROM \"User\" WHERE id = " + driverId();
      case 11:
        return "INSERT INTO \"User\" (id, email, name) SELECT id, id || '@y', 'Back ' || id FROM "
               "(VALUES (" + driverId() + ")) v(id) ON CONFLICT DO NOTHING";
      case 12:
        return "DELETE FROM \"Vehicle\" WHERE id = " + vehicleId();
      case 13:
        return "INSERT INTO \"Vehicle\" (id, \"driverId\", model, plate, verified) VALUES (" +
               vehicleId() + ", " + driverId() + ", 'New', 'N-1', true) ON CONFLICT DO NOTHING";
      case 14:
        return "UPDATE \"Ride\" SET id = id || 'x' WHERE id = " + rideId();
      default:
        return "UPDATE \"User\" SET name = 'Renamed ' || id WHERE id = 'u5'";  // avatar unchanged
    }
  };
  // Single changes, transactions of several, and the rare ones: a vehicle table emptied and
  // refilled, a column added and dropped, a ride whose long name was not sent becoming open,
  // a large transaction.
  for (int round = 0; round < 120; ++round) {
    std::string tx = "BEGIN;";
    int n = round % 4 == 0 ? 12 : 1;
    for (int i = 0; i < n; ++i) tx += change() + ";";
    switch (round) {
      case 20:
        tx += "TRUNCATE \"Vehicle\"; INSERT INTO \"Vehicle\" (id, \"driverId\", model, plate, "
              "verified) SELECT 'w' || g, 'u' || g, 'Refilled', 'R-' || g, g % 2 = 0 FROM "
              "generate_series(1, 150) g;";
        break;
      case 40:
        tx += "ALTER TABLE \"Ride\" ADD COLUMN note text DEFAULT 'n';";
        break;
      case 50:
        tx += "ALTER TABLE \"User\" ADD COLUMN rating int; UPDATE \"User\" SET rating = 5;";
        break;
      case 60:
        tx += "ALTER TABLE \"Ride\" DROP COLUMN note;";
        break;
      case 70:
        tx += "UPDATE \"Ride\" SET status = 'OPEN' WHERE id = 'long';";
        break;
      case 80:
        tx += "INSERT INTO \"Ride\" (id, \"driverId\", \"originName\", \"originLat\", "
              "\"originLng\", \"destName\", \"destLat\", \"destLng\", price, \"availableSeats\", "
              "\"startTime\", status) SELECT 'big' || g, 'u' || (g % 150 + 1), 'Paris', "
              "48.85 + (g % 100) * 0.001, 2.35, 'Paris', 48.86, 2.35, 12, 1, '2099-01-01', "
              "'OPEN' FROM generate_series(1, 20000) g;";
        break;
      default:
        break;
    }
    tx += "COMMIT";
    execSql(conn.get(), tx);
  }
  writing = false;
  searcher.join();
  EXPECT_GT(searches.load(), 10);
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(caughtUp(conn.get(), db)) << "the slot never caught up";
  ASSERT_TRUE(pollUntil(kLongWait, [&] { return sample(opsPort, "velmor_memory_current") == 1; }))
      << svc->stderrText();
  const auto queries = trips();
  const double before = memoryAnswered(opsPort);
  const std::vector<Reply> memory = ask(queries);
  EXPECT_EQ(memoryAnswered(opsPort) - before, static_cast<double>(queries.size()))
      << "not every search was answered from memory";
  const std::string err = svc->stderrText();
  EXPECT_EQ(err.find("Scan error"), std::string::npos) << err;
  // The long-named ride that turned open arrived without its name: the copy was made again.
  EXPECT_NE(err.find("arrived unchanged for a row the memory copy does not hold"),
            std::string::npos)
      << err;
  EXPECT_GE(occurrences(err, kReadyLine), 2) << err;
  svc.reset();

  auto full = start(url, "full");
  ASSERT_TRUE(full);
  const std::vector<Reply> want = ask(queries);
  int lists = 0;
  for (const Reply& r : want) lists += r.status == 200 && matchObjects(r.body).size() > 2;
  EXPECT_GT(lists, 20) << "the trips should find rides";
  EXPECT_EQ(differences(queries, want, memory, "after the changes"), 0);
}

// Searches stay correct while the copy is not there (no publication yet), while the stream is
// lost and rebuilt, and across a restart of the server; memory takes over again each time, with
// one service-log line per switch.
TEST_F(MemorySearch, SwitchesToTheDatabaseAndBack) {
  ScratchCluster cluster;
  ASSERT_TRUE(cluster.init(freeLoopbackPort()));
  {
    auto conn = connectTo(cluster.url());
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    seed(conn.get());
  }
  const std::string app = uniqueName("memory_switch");
  const std::string url = cluster.url() + "&application_name=" + app;
  const auto queries = trips();
  std::vector<Reply> want;
  {
    auto full = start(url, "full");
    ASSERT_TRUE(full);
    want = ask(queries);
  }

  const int opsPort = freeLoopbackPort();
  auto svc = start(url, "memory", opsPort);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->waitForStderr(kNoPublicationLine, kLongWait)) << svc->stderrText();
  EXPECT_EQ(differences(queries, want, ask(queries), "without the publication"), 0);
  EXPECT_EQ(memoryAnswered(opsPort), 0);
  EXPECT_EQ(sample(opsPort, "velmor_memory_current"), 0);

  ASSERT_EQ(migrate(url), 0);
  auto readyLines = [&](int n) {
    return pollUntil(90s, [&] { return occurrences(svc->stderrText(), kReadyLine) >= n; });
  };
  ASSERT_TRUE(readyLines(1)) << svc->stderrText();
  double answered = memoryAnswered(opsPort);
  EXPECT_EQ(differences(queries, want, ask(queries), "from memory"), 0);
  EXPECT_EQ(memoryAnswered(opsPort) - answered, static_cast<double>(queries.size()));

  // The walsender ends: one line, answers from the database, then a new copy.
  auto admin = connectTo(cluster.url());
  ASSERT_EQ(queryValue(admin.get(), "SELECT count(pg_terminate_backend(pid)) FROM "
                                    "pg_stat_replication WHERE application_name = " +
                                        sqlQuoted(app)),
            "1");
  ASSERT_TRUE(svc->waitForStderr(kLostLine, kLongWait)) << svc->stderrText();
  EXPECT_EQ(differences(queries, want, ask(queries), "after the stream was killed"), 0);
  ASSERT_TRUE(readyLines(2)) << svc->stderrText();
  answered = memoryAnswered(opsPort);
  EXPECT_EQ(differences(queries, want, ask(queries), "from the second copy"), 0);
  EXPECT_EQ(memoryAnswered(opsPort) - answered, static_cast<double>(queries.size()));
  EXPECT_EQ(occurrences(svc->stderrText(), kLostLine), 1) << svc->stderrText();

  // The server restarts: the copy is rebuilt from a new slot once it is back.
  admin.reset();
  ASSERT_TRUE(cluster.stop());
  ASSERT_TRUE(pollUntil(kLongWait, [&] { return occurrences(svc->stderrText(), kLostLine) >= 2; }))
      << svc->stderrText();
  ASSERT_TRUE(cluster.start());
  ASSERT_TRUE(readyLines(3)) << svc->stderrText();
  answered = memoryAnswered(opsPort);
  EXPECT_EQ(differences(queries, want, ask(queries), "after the restart"), 0);
  EXPECT_EQ(memoryAnswered(opsPort) - answered, static_cast<double>(queries.size()));
  // Each switch was one line, never one per search or per retry.
  const std::string err = svc->stderrText();
  EXPECT_EQ(occurrences(err, kNoPublicationLine), 1) << err;
  EXPECT_EQ(occurrences(err, kReadyLine), 3) << err;
  EXPECT_EQ(err.find("Database query error"), std::string::npos) << err;
}

// A bad replication URL stops the start with one line; without the memory mode it is not read.
TEST_F(MemorySearch, BadReplicationUrlStopsTheStart) {
  const std::string url = pgUrl(clusterPort(), "postgres");
  ServiceProcess svc(ServiceEnv{{"DATABASE_URL", url},
                                {"VELMOR_SEARCH", "memory"},
                                {"VELMOR_REPLICATION_URL", "postgres://u:secret@h/db?sslmode=bogus"}});
  auto status = svc.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = svc.stderrText();
  EXPECT_EQ(occurrences(err, "\n"), 1) << err;
  EXPECT_NE(err.find("Unable to parse VELMOR_REPLICATION_URL: "), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmor::testing
